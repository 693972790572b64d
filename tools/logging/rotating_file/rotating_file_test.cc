#include "tools/logging/rotating_file/rotating_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "tools/logging/hooks/hooks.h"

namespace tools::rotating_file {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// 2026-03-01 12:00:05.123 UTC, one millisecond later at every reading (for writers without
// background pruning, whose only reader of the clock is the rotation).
class FakeClock {
 public:
  system_clock::time_point operator()() {
    return system_clock::time_point(std::chrono::milliseconds(1'772'366'405'123 + ticks_++));
  }

 private:
  std::atomic<int64_t> ticks_ = 0;
};

class RotatingFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "rotating_file_XXXXXX";
    root_ = mkdtemp(pattern.data());
  }

  Options Base(uint64_t max_size) {
    return Options{.filename = root_ + "/logs/app.log", .max_size = max_size, .clock = [this] {
                     return clock_();
                   }};
  }

  std::set<std::string> Files(const std::string& dir) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static std::string ReadGzip(const std::string& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    EXPECT_NE(gz, nullptr);
    std::string text;
    char buffer[4096];
    for (int n; (n = gzread(gz, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    gzclose(gz);
    return text;
  }

  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string root_;
  FakeClock clock_;
};

TEST_F(RotatingFile, RotatesBeforeAWriteThatWouldPassTheMaximumKeepingTheMode) {
  Writer writer(Base(10));
  ASSERT_TRUE(writer.Write("1234\n"));
  EXPECT_EQ(Mode(root_ + "/logs"), 0755u);
  EXPECT_EQ(Mode(root_ + "/logs/app.log"), 0600u);
  ASSERT_TRUE(writer.Write("abcd\n"));  // exactly 10 bytes: no rotation
  ::chmod((root_ + "/logs/app.log").c_str(), 0640);
  ASSERT_TRUE(writer.Write("x\n"));
  writer.WaitIdle();

  // The first clock reading goes to the rotation.
  EXPECT_THAT(Files(root_ + "/logs"),
              UnorderedElementsAre("app.log", "app-2026-03-01T12-00-05.123.log"));
  EXPECT_EQ(Read(root_ + "/logs/app-2026-03-01T12-00-05.123.log"), "1234\nabcd\n");
  EXPECT_EQ(Read(root_ + "/logs/app.log"), "x\n");
  EXPECT_EQ(Mode(root_ + "/logs/app.log"), 0640u);

  auto too_long = writer.Write("0123456789a");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Text(), "write length 11 exceeds maximum file size 10");
}

TEST_F(RotatingFile, AppendsToAnExistingFileAndCountsItsSize) {
  fs::create_directories(root_ + "/logs");
  std::ofstream(root_ + "/logs/app.log") << "old\n";
  {
    Writer writer(Base(10));
    ASSERT_TRUE(writer.Write("new\n"));
  }
  EXPECT_EQ(Read(root_ + "/logs/app.log"), "old\nnew\n");

  Writer writer(Base(10));
  ASSERT_TRUE(writer.Write("more\n"));  // 8 + 5 > 10: the file is rotated when opened
  EXPECT_EQ(Read(root_ + "/logs/app.log"), "more\n");
  EXPECT_EQ(Read(root_ + "/logs/app-2026-03-01T12-00-05.123.log"), "old\nnew\n");
}

TEST_F(RotatingFile, APathThatIsNotARegularFileIsNeitherWrittenNorMoved) {
  fs::create_directories(root_ + "/logs");
  std::ofstream(root_ + "/elsewhere.log") << "theirs\n";
  // Each makes app.log something that is not a regular file.
  const std::pair<const char*, std::function<void(const std::string&)>> kinds[] = {
      {"directory",
       [](const std::string& path) {
         fs::create_directory(path);
         std::ofstream(path + "/inside") << "kept\n";
       }},
      {"link",
       [this](const std::string& path) { fs::create_symlink(root_ + "/elsewhere.log", path); }},
      {"fifo", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }},
  };
  const std::string path = root_ + "/logs/app.log";
  for (const auto& [kind, make] : kinds) {
    make(path);
    const fs::file_type type = fs::symlink_status(path).type();
    EXPECT_FALSE(CheckPath(path)) << kind;
    {
      Writer writer(Base(10));
      auto written = writer.Write("1234567890");  // would rotate a regular file of this size
      ASSERT_FALSE(written) << kind;
      EXPECT_EQ(written.error().Text(),
                "log file " + path + " is not a regular file: it is neither written nor rotated");
      EXPECT_FALSE(writer.Rotate()) << kind;
      writer.WaitIdle();
    }
    EXPECT_THAT(Files(root_ + "/logs"), ElementsAre("app.log")) << kind;
    EXPECT_EQ(fs::symlink_status(path).type(), type) << kind;
    fs::remove_all(path);
  }
  EXPECT_EQ(Read(root_ + "/elsewhere.log"), "theirs\n");

  // A directory that takes the live file's place is not rotated away either.
  Writer writer(Base(10));
  EXPECT_TRUE(CheckPath(path));
  ASSERT_TRUE(writer.Write("12345"));
  EXPECT_TRUE(CheckPath(path));
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_FALSE(writer.Rotate());
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(RotatingFile, KeepsTheNewestBackupsWithinTheAgeLimitCompressed) {
  fs::create_directories(root_ + "/logs");
  // Older than 28 days at the fake clock's time: deleted even though it is among the newest three.
  std::ofstream(root_ + "/logs/app-2026-01-31T12-00-05.000.log") << "too old\n";
  std::ofstream(root_ + "/logs/app-notatime.log") << "not a backup\n";
  std::ofstream(root_ + "/logs/other.txt") << "unrelated\n";

  Options options = Base(4);
  options.max_backups = 3;
  options.max_age = std::chrono::hours(28 * 24);
  options.compress = true;
  // The background pruning reads the clock too, so here it moves only between writes.
  std::atomic<int64_t> now_ms = 1'772'366'405'123;
  options.clock = [&] { return system_clock::time_point(std::chrono::milliseconds(now_ms)); };
  Writer writer(options);
  for (std::string line : {"a1\n", "a2\n", "a3\n", "a4\n", "a5\n"}) {
    ASSERT_TRUE(writer.Write(line));
    ++now_ms;
  }
  writer.WaitIdle();

  EXPECT_THAT(Files(root_ + "/logs"),
              UnorderedElementsAre(
                  "app.log", "app-notatime.log", "other.txt", "app-2026-03-01T12-00-05.125.log.gz",
                  "app-2026-03-01T12-00-05.126.log.gz", "app-2026-03-01T12-00-05.127.log.gz"));
  EXPECT_EQ(ReadGzip(root_ + "/logs/app-2026-03-01T12-00-05.125.log.gz"), "a2\n");
  EXPECT_EQ(ReadGzip(root_ + "/logs/app-2026-03-01T12-00-05.127.log.gz"), "a4\n");
  EXPECT_EQ(Mode(root_ + "/logs/app-2026-03-01T12-00-05.127.log.gz"), 0600u);
  EXPECT_EQ(Read(root_ + "/logs/app.log"), "a5\n");
}

// Lines written one by one, and gathered in batches no larger than the file's maximum (as the
// system logger does): the file rotates between writes, never passes the maximum, and every
// thread's lines arrive once each, in order across the rotated files.
class RotatingFileConcurrent : public RotatingFile, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Writes, RotatingFileConcurrent, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Gathered" : "OneByOne"; });

TEST_P(RotatingFileConcurrent, WritesAcrossRotationsLoseSplitAndReorderNothing) {
  constexpr int kThreads = 4, kLines = 500;
  constexpr uint64_t kMax = 1000;
  {
    std::shared_ptr<logging::ByteSink> sink = std::make_shared<Writer>(Base(kMax));
    if (GetParam()) sink = std::make_shared<hooks::BufferedSink>(sink, std::chrono::hours(1), kMax);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          ASSERT_TRUE(sink->Write("thread " + std::to_string(t) + " line " + std::to_string(i) +
                                  " of some length\n"));
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }

  // Rotated files are named by their time, and sort before the live one.
  std::vector<int> next(kThreads, 0);
  for (const std::string& name : Files(root_ + "/logs")) {
    std::string path = root_ + "/logs/" + name;
    EXPECT_LE(fs::file_size(path), kMax) << name;
    std::istringstream in(Read(path));
    for (std::string line; std::getline(in, line);) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d of some length", &t, &i), 2) << line;
      ASSERT_EQ(i, next[t]++) << "thread " << t << " in " << name;
    }
  }
  EXPECT_THAT(next, ElementsAre(kLines, kLines, kLines, kLines));
}

}  // namespace
}  // namespace tools::rotating_file
