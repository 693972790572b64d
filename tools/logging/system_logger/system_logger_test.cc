/*
 * Runs the start-up stages for real and compares the exact lines that reach the log file, standard
 * output and an in-memory output. The process-wide logger carries over between tests run in one
 * process, so each test first installs its own outputs. Times are matched by pattern, the other
 * fields literally.
 */
#include "tools/logging/system_logger/system_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace tools::system_logger {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

std::string MakeTempDir() {
  // mkdtemp overwrites the X's in place, so it needs this writable buffer rather than a literal.
  std::string pattern = ::testing::TempDir() + "system_logger_XXXXXX";
  return mkdtemp(pattern.data());
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline strips the newline; putting it back makes the lines comparable with those a Recorder
  // holds.
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  // A file that could not be opened yields no text and so no lines, which the callers' size checks
  // catch.
  text << in.rdbuf();
  return SplitLines(text.str());
}

// Keeps each formatted line in memory as it is fired, with no batching and no lock, so a test can
// read `lines` right after logging from the same thread.
class Recorder : public logging::Output {
 public:
  Status Fire(logging::Record& record) override {
    auto bytes = record.Bytes();
    if (!bytes) return Fail(bytes.error());
    lines.emplace_back(*bytes);
    return {};
  }
  std::vector<std::string> lines;
};

bool Matches(const std::string& line, const std::string& pattern) {
  // regex_match must consume the whole line, so patterns have to include the final newline.
  return std::regex_match(line, std::regex(pattern));
}

constexpr char kTime[] = R"(time="\d{4}-\d\d-\d\d \d\d:\d\d:\d\d" )";

TEST(SystemLogger, StartUpStageWritesTheSameLineToFileAndStandardOutput) {
  // MakeTempDir does not create `logs`, so the file output has to make the missing directory
  // itself.
  std::string path = MakeTempDir() + "/logs/discovery.log";
  const SystemLogger& before = Logger();

  ::testing::internal::CaptureStdout();
  // Threshold 2 admits panic, fatal and error (0 to 2) and drops info (4). The version is left
  // empty to get the default.
  DefaultSystemLoggerInit({.path = path, .service_name = "discovery", .level = 2});
  Logger().Log(logging::Level::kInfo, "dropped at threshold 2");
  Logger().ErrorfWithCtx(context::Background(), "probe of {} failed", "files");
  // The caller's key collides with the record's own `message`, so it is expected as
  // `fields.message`; the empty message itself is left out of the line.
  Logger().WithFields({{"message", "caller's"}}).Log(logging::Level::kError, "");
  // No Flush is needed before reading, because error lines are written before the logging call
  // returns.
  std::vector<std::string> stdout_lines = SplitLines(::testing::internal::GetCapturedStdout());

  std::vector<std::string> file_lines = ReadLines(path);
  EXPECT_EQ(stdout_lines, file_lines);
  ASSERT_THAT(file_lines, SizeIs(2));
  // The keys are expected in alphabetical order, not in the order NewSystemLogger sets them.
  const std::string fixed =
      "instanceID=0 serviceName=discovery serviceVersion=1\\.0\\.0 traceId=0{32}\n";
  EXPECT_TRUE(Matches(file_lines[0], std::string(kTime) +
                                         "logLevel=error message=\"probe of files failed\" "
                                         "Datetime=\\d{13} " +
                                         fixed))
      << file_lines[0];
  EXPECT_TRUE(Matches(file_lines[1], std::string(kTime) +
                                         "logLevel=error Datetime=\\d{13} "
                                         "fields.message=\"caller's\" " +
                                         fixed))
      << file_lines[1];
  // The bare logger of process start shares the shared logger and now reaches the outputs too.
  EXPECT_EQ(before.GetCore(), Logger().GetCore());
}

TEST(SystemLogger, FullStageAddsTheBrokerOutputAndTheInstanceIdentifier) {
  std::string path = MakeTempDir() + "/discovery.log";
  Stage stage{.path = path, .service_name = "discovery", .service_version = "1.11.3", .level = 4};
  ::testing::internal::CaptureStdout();
  DefaultSystemLoggerInit(stage);
  Logger().Log(logging::Level::kInfo, "before");
  auto broker = std::make_shared<Recorder>();
  // Changing the name between the stages shows that the second stage's fields replace the first's.
  stage.service_name = "Discovery";
  // The identifier is 2^64 - 1, the largest uint64_t, which would come out as -1 if it were ever
  // treated as signed.
  InitializeSystemLogger(stage, broker, 18446744073709551615ull);
  Logger().Log(logging::Level::kInfo, "after");
  Flush();  // lines below error level are gathered for a moment
  std::vector<std::string> stdout_lines = SplitLines(::testing::internal::GetCapturedStdout());

  EXPECT_EQ(ReadLines(path), stdout_lines);
  // "before" went to outputs that the second stage replaced, so the count of two also checks that
  // replacing them loses no gathered line.
  ASSERT_THAT(stdout_lines, SizeIs(2));
  // The broker output joined after "before" was logged, so it holds only the second line, byte for
  // byte the same.
  EXPECT_THAT(broker->lines, ElementsAre(stdout_lines[1]));
  EXPECT_TRUE(Matches(stdout_lines[0], std::string(kTime) +
                                           "logLevel=info message=before Datetime=\\d{13} "
                                           "instanceID=0 serviceName=discovery "
                                           "serviceVersion=1\\.11\\.3 traceId=0{32}\n"));
  EXPECT_TRUE(Matches(stdout_lines[1], std::string(kTime) +
                                           "logLevel=info message=after Datetime=\\d{13} "
                                           "instanceID=18446744073709551615 serviceName=Discovery "
                                           "serviceVersion=1\\.11\\.3 traceId=0{32}\n"));
}

TEST(SystemLogger, BrokerOutputThatCouldNotBeBuiltEndsTheProcess) {
  auto startup = std::make_shared<Recorder>();
  SetLogger(NewSystemLogger("discovery", 0, "1.11.3", 4, {startup}));
  int exit_code = -1;
  // With the exit action replaced, Exit(1) returns and InitializeSystemLogger reaches its early
  // return instead of ending the test.
  Logger().GetCore()->SetExitFunc([&](int code) { exit_code = code; });

  InitializeSystemLogger({.path = MakeTempDir() + "/d.log", .service_name = "Discovery", .level = 4},
                         Fail(errors::New("no channel")), 9);

  EXPECT_EQ(exit_code, 1);
  ASSERT_THAT(startup->lines, SizeIs(1));
  EXPECT_THAT(startup->lines[0],
              ::testing::HasSubstr("logLevel=fatal message=\"Fail to initialize logPublisher, "
                                   "error: no channel\""));
  Logger().Log(logging::Level::kError, "after");  // still the start-up logger
  ASSERT_THAT(startup->lines, SizeIs(2));
  // Identifier 9 was never applied, since the failed stage returns before calling NewSystemLogger.
  EXPECT_THAT(startup->lines[1], ::testing::HasSubstr(" instanceID=0 "));
}

}  // namespace
}  // namespace tools::system_logger
