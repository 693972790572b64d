/*
 * Exercises the byte sinks through what reaches their far end: a real pipe for FdSink, and a
 * recording sink for BufferedSink, where one recorded element is one batch. Two of the
 * BufferedSink tests set an interval of an hour so that its thread stays out of the way; the last
 * uses a short one to see the thread write.
 */
#include "tools/logging/hooks/hooks.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tools::hooks {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Records each write it gets; fails while `broken` is set.
class Writes : public logging::ByteSink {
 public:
  Status Write(std::string_view bytes) override {
    std::lock_guard lock(mu);
    if (broken) return Fail(errors::New("disk full"));
    writes.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> Taken() {
    std::lock_guard lock(mu);
    return writes;
  }
  std::mutex mu;
  std::vector<std::string> writes;
  bool broken = false;
};

// Lines far longer than a pipe holds go out in several writes; lines of two threads must still
// arrive one after the other, never mixed.
TEST(FdSink, LongLinesOfConcurrentWritersArriveWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdSink sink(fds[1], "pipe");
  constexpr int kLines = 20;
  constexpr size_t kLength = 200000;

  std::string received;
  // The reader has to run alongside the writers: nobody else empties the pipe, and a full one
  // would block them for good.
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
  // Joined after the write end is closed, because the loop above ends when read returns 0 at end
  // of file.
  reader.join();
  ::close(fds[0]);

  ASSERT_EQ(received.size(), 2 * kLines * kLength);
  for (size_t start = 0; start < received.size(); start += kLength) {
    std::string_view line = std::string_view(received).substr(start, kLength);
    // The first byte unlike the line's opening letter must be the line feed at index 199999; a
    // piece of the other thread's line would turn up earlier.
    ASSERT_EQ(line.find_first_not_of(line.front()), kLength - 1) << "line at " << start;
  }
}

// The interval (an hour) never passes here: only a flush, a full batch and the end write.
TEST(BufferedSink, WritesWhatItHoldsOnFlushBeforeAFullBatchAndAtItsEndInOrder) {
  auto inner = std::make_shared<Writes>();
  {
    BufferedSink sink(inner, 1h, 16);
    ASSERT_TRUE(sink.Write("aaaa\n"));
    ASSERT_TRUE(sink.Write("bbbb\n"));
    EXPECT_TRUE(inner->Taken().empty());
    ASSERT_TRUE(sink.Flush());
    EXPECT_THAT(inner->Taken(), ElementsAre("aaaa\nbbbb\n"));

    // Lines have 5 bytes and a batch holds 16: three make 15, and the fourth would make 20, so the
    // three are written and "ffff" is held. The long line then pushes "ffff" out before going
    // alone, and "gggg" waits for the destructor.
    for (const char* line : {"cccc\n", "dddd\n", "eeee\n", "ffff\n"}) ASSERT_TRUE(sink.Write(line));
    ASSERT_TRUE(sink.Write("a line longer than a batch\n"));
    ASSERT_TRUE(sink.Write("gggg\n"));
  }
  EXPECT_THAT(inner->Taken(), ElementsAre("aaaa\nbbbb\n", "cccc\ndddd\neeee\n", "ffff\n",
                                          "a line longer than a batch\n", "gggg\n"));
}

TEST(BufferedSink, ReportsAFailedBatchUntilOneGoesThrough) {
  auto inner = std::make_shared<Writes>();
  BufferedSink sink(inner, 1h, 1024);
  inner->broken = true;
  ASSERT_TRUE(sink.Write("lost\n"));
  auto failed = sink.Flush();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "disk full");
  EXPECT_FALSE(sink.Write("held\n"));  // kept, and tried with the next batch
  inner->broken = false;
  EXPECT_TRUE(sink.Flush());
  EXPECT_TRUE(sink.Write("fine\n"));
  // "lost" went with its failed batch and is not retried, while "fine" is still held, so a single
  // write has arrived.
  EXPECT_THAT(inner->Taken(), ElementsAre("held\n"));
}

TEST(BufferedSink, ItsThreadWritesAHeldLineAfterTheInterval) {
  auto inner = std::make_shared<Writes>();
  BufferedSink sink(inner, 20ms, 1024);
  ASSERT_TRUE(sink.Write("first\n"));
  ASSERT_TRUE(sink.Write("second\n"));
  // Polls with a generous limit instead of sleeping a fixed time, so a slow machine does not fail
  // the test and a fast one finishes early.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (inner->Taken().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_THAT(inner->Taken(), ElementsAre("first\nsecond\n"));
}

}  // namespace
}  // namespace tools::hooks
