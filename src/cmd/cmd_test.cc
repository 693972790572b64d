/*
 * Covers the command line, the priorities of the two background threads and the service's
 * registration of itself. The command line tests go through ParseArgs alone, while the others
 * build real Components and so start their threads.
 */
#include "src/cmd/cmd.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <future>

#include <boost/asio/post.hpp>

#include "src/cmd/run.h"

namespace discovery::cmd {
namespace {

// Puts the program name in front, because ParseArgs expects argv as main() gets it.
Parsed Parse(std::vector<const char*> argv) {
  argv.insert(argv.begin(), "discovery");
  return ParseArgs(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, ConfigMayStandBeforeOrAfterTheCommandAndIsMadeAbsolute) {
  auto cwd = std::filesystem::current_path();
  for (auto argv : {std::vector<const char*>{"--config", "c.json", "run"},
                    std::vector<const char*>{"run", "--config", "c.json"}}) {
    Parsed parsed = Parse(argv);
    ASSERT_TRUE(parsed.args);
    EXPECT_EQ(parsed.args->command, Args::Command::kRun);
    EXPECT_EQ(parsed.args->config, (cwd / "c.json").string());
  }
  Parsed echo = Parse({"echo", "--format", "yaml"});
  ASSERT_TRUE(echo.args);
  EXPECT_EQ(echo.args->command, Args::Command::kEcho);
  EXPECT_EQ(echo.args->format, "yaml");
  // Without --config the path stays empty instead of becoming the working directory, since empty
  // stands for the default path.
  EXPECT_EQ(Parse({"version"}).args->config, "");
}

TEST(CommandLine, HomeRelativeConfigIsExpanded) {
  // Changes the environment of the whole test process, and HOME is not put back afterwards.
  setenv("HOME", "/home/operator", 1);
  EXPECT_EQ(Parse({"--config", "~/conf/d.json", "version"}).args->config,
            "/home/operator/conf/d.json");
}

TEST(CommandLine, BadCommandLinesExitWithStatusOne) {
  // No command, an unknown command, an unknown option, and two commands where exactly one is
  // required.
  for (auto argv :
       {std::vector<const char*>{}, std::vector<const char*>{"bogus"},
        std::vector<const char*>{"run", "--nope"}, std::vector<const char*>{"run", "version"}}) {
    Parsed parsed = Parse(argv);
    EXPECT_FALSE(parsed.args);
    EXPECT_EQ(parsed.exit_status, 1);
  }
}

// The nice value of the thread that runs `executor`'s jobs.
int NiceOf(boost::asio::io_context::executor_type executor) {
  // The job runs on the executor's own thread and get() waits for it. On Linux, getpriority with 0
  // reads the nice value of the calling thread, so it has to be called inside the job.
  std::promise<int> nice;
  boost::asio::post(executor, [&] { nice.set_value(getpriority(PRIO_PROCESS, 0)); });
  return nice.get_future().get();
}

TEST(Components, StatisticsYieldToTheListenersAndTheRequests) {
  Components components(config::Config{});
  const int own = getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(NiceOf(components.BackgroundExecutor()), own);
  // Capped at 19, the highest nice value, in case the tests themselves already run at a raised
  // one.
  EXPECT_EQ(NiceOf(components.StatisticsExecutor()),
            std::min(own + Components::kStatisticsNice, 19));
}

TEST(SelfRegistration, StoresTheServiceAsIdentifierOneInAClearedStore) {
  config::Config config;
  config.module.back_url = "http://10.0.0.5:6011";
  Components components(config);
  app_models::UserContext ctx{tools::context::Background()};
  // Two records are stored first, so that identifier 1 and a single remaining record prove that
  // both the store and its numbering were reset.
  components.Store().Upsert(ctx, {.name = "stale"});
  components.Store().Upsert(ctx, {.name = "older"});

  tools::Result<uint64_t> id = SelfRegister(components, config, tools::context::Background());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  auto all = components.Store().GetAll(ctx);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "discovery");
  EXPECT_EQ(all[0].display_name, "Discovery");
  EXPECT_EQ(all[0].type, "infrastructure");
  EXPECT_EQ(all[0].status, "UP");
  EXPECT_EQ(all[0].version, "1.11.3");
  EXPECT_EQ(all[0].back_url, "http://10.0.0.5:6011");
  EXPECT_EQ(all[0].front_url, "");
  EXPECT_EQ(all[0].heartbeat_interval, 0);
}

}  // namespace
}  // namespace discovery::cmd
