#include "src/cmd/termination.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

namespace discovery::cmd {
namespace {

using namespace std::chrono_literals;

class RecordingLogger final : public tools::logging::CtxLogger {
 public:
  bool Enabled(tools::logging::Level) const override { return true; }
  void LogWithCtx(tools::logging::Level, const tools::Context&,
                  std::string message) const override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(message));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
};

TEST(Hook, DescribesItselfByQuotedNameAndOrder) {
  EXPECT_EQ((Hook{.order = 1, .name = "httpServer"}).Describe(),
            R"(component: "httpServer" (order: 1))");
  EXPECT_EQ((Hook{.order = 2, .name = "  "}).Describe(), "nameless component (order: 2)");
}

TEST(TerminationCoordinator, RunsOrdersInTurnAndReportsEachHook) {
  RecordingLogger logger;
  TerminationCoordinator coordinator(logger, tools::context::Background());
  std::mutex mu;
  std::vector<std::string> ran;
  auto record = [&](std::string what) {
    return [&, what](const tools::Context&) -> tools::Status {
      std::lock_guard lock(mu);
      ran.push_back(what);
      return {};
    };
  };
  coordinator.Register({.order = 2, .name = "late", .timeout = 1s, .run = record("late")});
  coordinator.Register({.order = 1, .name = "early", .timeout = 1s, .run = record("early")});
  auto [scope, cancel] = tools::context::WithCancel(tools::context::Background());
  cancel();
  ASSERT_TRUE(coordinator.Wait(scope, 5s));
  EXPECT_EQ(ran, (std::vector<std::string>{"early", "late"}));
  auto lines = logger.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("registered hook finished termination in ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(R"( (out of maximum 1s) for component: "early" (order: 1))"))
      << lines[0];
}

TEST(TerminationCoordinator, AnOverrunningHookIsReportedAndTheTerminationGoesOn) {
  RecordingLogger logger;
  TerminationCoordinator coordinator(logger, tools::context::Background());
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto hook_scope = std::make_shared<std::promise<tools::Context>>();
  std::future<tools::Context> scope_of_hook = hook_scope->get_future();
  coordinator.Register({.order = 1,
                        .name = "slow",
                        .timeout = 20ms,
                        .run = [release, hook_scope](const tools::Context& ctx) {
                          hook_scope->set_value(ctx);
                          while (!*release) std::this_thread::sleep_for(1ms);
                          return tools::Status{};
                        }});
  bool next_ran = false;
  coordinator.Register(
      {.order = 2, .name = "next", .timeout = 1s, .run = [&](const tools::Context&) {
         next_ran = true;
         return tools::Status{};
       }});
  auto [scope, cancel] = tools::context::WithCancel(tools::context::Background());
  cancel();
  ASSERT_TRUE(coordinator.Wait(scope, 5s));
  EXPECT_TRUE(next_ran);
  auto lines = logger.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"(registered hook timed out after 20ms for component: "slow" (order: 1))");
  EXPECT_TRUE(scope_of_hook.get().IsDone());
  *release = true;
}

TEST(TerminationCoordinator, FailsWhenTheWholeTerminationOverrunsItsLimit) {
  RecordingLogger logger;
  TerminationCoordinator coordinator(logger, tools::context::Background());
  auto release = std::make_shared<std::atomic<bool>>(false);
  coordinator.Register(
      {.order = 1, .name = "stuck", .timeout = 10s, .run = [release](const tools::Context&) {
         while (!*release) std::this_thread::sleep_for(1ms);
         return tools::Status{};
       }});
  auto [scope, cancel] = tools::context::WithCancel(tools::context::Background());
  cancel();
  tools::Status result = coordinator.Wait(scope, 30ms);
  *release = true;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "termination timed out after 30ms");
}

TEST(TerminationCoordinator, ZeroTimeoutMeansSixtySeconds) {
  RecordingLogger logger;
  TerminationCoordinator coordinator(logger, tools::context::Background());
  coordinator.Register(
      {.order = 1, .name = "quick", .run = [](const tools::Context&) { return tools::Status{}; }});
  auto [scope, cancel] = tools::context::WithCancel(tools::context::Background());
  cancel();
  ASSERT_TRUE(coordinator.Wait(scope, 5s));
  EXPECT_NE(logger.Lines().at(0).find("(out of maximum 1m0s)"), std::string::npos);
}

}  // namespace
}  // namespace discovery::cmd
