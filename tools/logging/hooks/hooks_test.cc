#include "tools/logging/hooks/hooks.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tools::hooks {
namespace {

// Lines far longer than a pipe holds go out in several writes; lines of two threads must still
// arrive one after the other, never mixed.
TEST(FdSink, LongLinesOfConcurrentWritersArriveWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdSink sink(fds[1], "pipe");
  constexpr int kLines = 20;
  constexpr size_t kLength = 200000;

  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) return;
      received.append(buffer, static_cast<size_t>(n));
    }
  });
  std::vector<std::thread> writers;
  for (char c : {'a', 'b'}) {
    writers.emplace_back([&sink, c] {
      std::string line(kLength, c);
      line.back() = '\n';
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(sink.Write(line));
    });
  }
  for (auto& writer : writers) writer.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  ASSERT_EQ(received.size(), 2 * kLines * kLength);
  for (size_t start = 0; start < received.size(); start += kLength) {
    std::string_view line = std::string_view(received).substr(start, kLength);
    ASSERT_EQ(line.find_first_not_of(line.front()), kLength - 1) << "line at " << start;
  }
}

}  // namespace
}  // namespace tools::hooks
