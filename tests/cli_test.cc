/*
 * Runs the service's binary as a child process and judges it from outside, by exit status,
 * standard output and standard error. Tests build their arguments and environment through one
 * helper, which supplies a default log path, then mostly hand them to a call that returns once the
 * process has ended. The termination test instead keeps a live process, so that it can wait for
 * output and send signals. Fixed paths under /tmp hold the config file and log directory that some
 * tests create, so two simultaneous runs on one machine would share them.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tools/testing/http_client.h"

namespace discovery::testing {
namespace {

using namespace std::chrono_literals;

ProcessOptions Options(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  // emplace leaves an existing key alone, so a test that passes its own log path keeps it and the
  // others get this default.
  env.emplace("KELVAROSTA_DISCOVERY_LOG_PATH", "/tmp/discovery-e2e-logs/discovery.log");
  return {.args = std::move(args), .env = std::move(env)};
}

TEST(Cli, VersionPrintsTheProgramVersion) {
  Completed run = RunToEnd(Options({"version"}));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Version: 1.11.3\n");
}

TEST(Cli, ABadCommandLineExitsWithStatusOne) {
  // Three ways to fail parsing: no command, an unknown command, and a known command with an
  // unknown flag.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"bogus"},
                    std::vector<std::string>{"echo", "--nope"}}) {
    Completed run = RunToEnd(Options(args));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("error"), std::string::npos) << run.err;
    // The configuration is not loaded for a command line that does not parse.
    EXPECT_EQ(run.err.find("Using config file"), std::string::npos);
  }
}

TEST(Cli, EchoShowsFileAndEnvironmentValuesButNeverThePassword) {
  std::string file = "/tmp/discovery-e2e-echo.json";
  std::ofstream(file)
      << R"({"http": {"port": 7000}, "rabbit_mq": {"password": "s3cret", "vhost": "v"}})";
  // Both variables compete with the file: port 7000 must become 7100, and vhost "v" must become
  // empty, so a variable set to nothing still overrides.
  const std::map<std::string, std::string> env = {{"KELVAROSTA_DISCOVERY_HTTP_PORT", "7100"},
                                                  {"KELVAROSTA_DISCOVERY_RABBIT_MQ_VHOST", ""}};
  const std::string header =
      "ENV prefix: KELVAROSTA_DISCOVERY \nDefault config path: "
      "/etc/kelvarosta/platform/discovery/config.json\n";

  Completed as_env = RunToEnd(Options({"--config", file, "echo", "--format", "env"}, env));
  EXPECT_EQ(as_env.status, 0);
  EXPECT_TRUE(as_env.out.starts_with(header)) << as_env.out;
  // The newlines on both sides pin a whole line, so a value such as 71000 would not match.
  EXPECT_NE(as_env.out.find("\nKELVAROSTA_DISCOVERY_HTTP_PORT=7100\n"), std::string::npos);
  EXPECT_NE(as_env.out.find("\nKELVAROSTA_DISCOVERY_RABBIT_MQ_VHOST=\n"), std::string::npos);
  EXPECT_NE(as_env.err.find("Using config file: " + file), std::string::npos);

  // Here --config follows the command, while the run above puts it first; both positions must
  // work.
  Completed as_yaml = RunToEnd(Options({"echo", "--format", "yaml", "--config", file}, env));
  EXPECT_NE(as_yaml.out.find("\n  port: 7100\n"), std::string::npos) << as_yaml.out;
  EXPECT_NE(as_yaml.out.find("\n  vhost: \"\"\n"), std::string::npos);

  // With no format, or an unknown one such as xml, echo falls back to JSON rather than failing.
  for (auto args :
       {std::vector<std::string>{"echo"}, std::vector<std::string>{"echo", "--format", "xml"}}) {
    args.insert(args.begin(), {"--config", file});
    Completed as_json = RunToEnd(Options(args, env));
    EXPECT_TRUE(as_json.out.starts_with(header + "{\n    \"ConfigEmbedding\": {},")) << as_json.out;
    EXPECT_NE(as_json.out.find("\"port\": 7100"), std::string::npos);
    EXPECT_TRUE(as_json.out.ends_with("}\n"));
  }
  for (const auto& out : {as_env.out, as_yaml.out}) {
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
    EXPECT_EQ(out.find("PASSWORD"), std::string::npos);
    EXPECT_EQ(out.find("password"), std::string::npos);
  }
}

TEST(Cli, AnUnconvertibleValueEndsTheProcess) {
  // The version command never shows the port, yet the bad value must stop it before it prints
  // anything.
  Completed run = RunToEnd(Options({"version"}, {{"KELVAROSTA_DISCOVERY_HTTP_PORT", "seven"}}));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("tools ConfigEmbedding Init Unmarshal failed: "), std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(Cli, ALogPathThatIsNotARegularFileEndsTheProcessAndIsLeftInPlace) {
  const std::string dir = "/tmp/discovery-e2e-log-dir";
  std::filesystem::create_directories(dir);
  // A file inside lets the checks below notice a directory that was emptied or recreated, not just
  // one that was removed.
  std::ofstream(dir + "/inside") << "kept\n";
  for (const char* command : {"echo", "run"}) {
    Completed run = RunToEnd(Options({command}, {{"KELVAROSTA_DISCOVERY_LOG_PATH", dir}}));
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_NE(run.err.find("log file " + dir + " is not a regular file"), std::string::npos)
        << run.err;
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_TRUE(std::filesystem::exists(dir + "/inside"));
  }
  std::filesystem::remove_all(dir);
}

// A run needs the broker: outside the Cli suite, which CTest runs without the run's broker.
TEST(CliRun, ReportsItsCpusAndEndsInOrderOnTermination) {
  for (int signal : {SIGTERM, SIGINT}) {
    Env env = BrokerEnv();
    env.emplace("KELVAROSTA_DISCOVERY_HTTP_PORT", "0");
    ProcessOptions options = Options({"run"}, env);
    // Restricting the process to CPU 0 makes the count in the awaited line predictable on any
    // machine.
    options.cpus = std::vector<int>{0};
    Process process(options);
    ASSERT_TRUE(process.WaitForOutput("Running with 1 CPUs\n", 10s)) << process.Stderr();
    process.Signal(signal);
    process.Signal(signal);  // a second signal does not cut the termination short
    // Status 0 shows that the process handled the signal and exited by itself, since the default
    // action would have killed it.
    EXPECT_EQ(process.Wait(15s), 0) << process.Stderr();
  }
}

TEST(Cli, WithoutABrokerRunStopsAfterRegisteringAndNeverListens) {
  tools::testing::RefusedPort nobody;
  Env env = {{"KELVAROSTA_DISCOVERY_RABBIT_MQ_HOST", "127.0.0.1"},
             {"KELVAROSTA_DISCOVERY_RABBIT_MQ_PORT", std::to_string(nobody.port())},
             {"KELVAROSTA_DISCOVERY_RABBIT_MQ_PASSWORD", "s3cret-word"}};
  Completed run = RunToEnd(Options({"run"}, env));
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with("Running with ")) << run.out;
  EXPECT_NE(run.out.find("di - provideRabbit Dial failed"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(kListening), std::string::npos);
  // Joining both streams covers the password wherever the dial failure is reported.
  EXPECT_EQ((run.out + run.err).find("s3cret-word"), std::string::npos);
}

}  // namespace
}  // namespace discovery::testing
