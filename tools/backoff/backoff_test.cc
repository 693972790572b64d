/*
 * Checks the retry curve and what happens when a wait is cut short. The curve tests call NextWait,
 * which counts an attempt and returns at once, so hundreds of retries take no real time. The
 * others call BackoffRetry with a context that is cancelled or about to expire, then look at the
 * wrapped error, the attempt count and the logged line.
 */
#include "tools/backoff/backoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "tools/testing/recording_logger.h"

namespace tools::backoff {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, WaitsFollowTheSigmoidTable) {
  // For retry 13 the count is 12, so the wait is 15 / (e^1.5 + 1) + 1 = 3.7, cut to 3 whole
  // seconds.
  auto backoff = NewBackoff(15s);
  // {last retry of a run, wait in seconds}
  const std::pair<int, int64_t> runs[] = {{10, 1},  {12, 2},  {13, 3},  {14, 5},
                                          {15, 6},  {16, 8},  {17, 10}, {18, 11},
                                          {19, 13}, {21, 14}, {89, 15}, {200, 16}};
  // Carried across the runs, since the backoff keeps counting: each run starts where the one
  // before it ended.
  int retry = 1;
  int64_t first_21 = 0;
  for (const auto& [last, seconds] : runs) {
    for (; retry <= last; ++retry) {
      int64_t wait = backoff->NextWait().count();
      ASSERT_EQ(wait, seconds) << "retry " << retry;
      if (retry <= 21) first_21 += wait;
    }
  }
  // 10×1 + 2×2 + 3 + 5 + 6 + 8 + 10 + 11 + 13 + 2×14 = 98 seconds.
  EXPECT_EQ(first_21, 98);
}

TEST(Backoff, ZeroMaximumWaitsOneSecondEveryTime) {
  auto backoff = NewBackoff(0s);
  for (int retry = 1; retry <= 100; ++retry) ASSERT_EQ(backoff->NextWait(), 1s) << retry;
}

using tools::testing::RecordingLogger;

TEST(Backoff, CancelledContextEndsTheWaitWithAWrappedErrorAndTheAttemptCounts) {
  auto logger = std::make_shared<RecordingLogger>();
  auto backoff = NewBackoff(15s, {BackoffWithLogger(logger)});
  // Uses up twelve attempts, so BackoffRetry below makes the thirteenth, whose wait is 3 seconds.
  for (int i = 0; i < 12; ++i) backoff->NextWait();
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();

  Status status = backoff->BackoffRetry(ctx);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(),
            "tools sigmoidBackoff BackoffRetry Done failed: context canceled");
  EXPECT_TRUE(errors::Is(status.error(), context::Canceled()));
  EXPECT_EQ(backoff->Attempts(), 13);
  EXPECT_THAT(logger->WaitForLines(1), ::testing::ElementsAre("info Retrying in 3s\n"));
}

// Records which thread logs each line.
class ThreadNotingLogger : public tools::testing::RecordingLogger {
 public:
  // The lock is released before the base class is called, so it covers only the list of thread
  // ids.
  void LogWithCtx(logging::Level level, const Context& ctx, std::string message) const override {
    {
      std::lock_guard lock(mu_);
      threads_.push_back(std::this_thread::get_id());
    }
    RecordingLogger::LogWithCtx(level, ctx, std::move(message));
  }
  std::vector<std::thread::id> Threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::thread::id> threads_;
};

// A thread per wait could not be started once threads ran out (a reconnect storm), and the
// failure ended the process; the line is written by the waiting thread before it waits.
TEST(Backoff, TheWaitingThreadWritesTheLineBeforeWaiting) {
  auto logger = std::make_shared<ThreadNotingLogger>();
  auto backoff = NewBackoff(15s, {BackoffWithLogger(logger)});
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 50ms);

  ASSERT_FALSE(backoff->BackoffRetry(ctx));
  // Lines can be read without waiting: the line was written by this thread before BackoffRetry
  // returned.
  EXPECT_THAT(logger->Lines(), ::testing::ElementsAre("info Retrying in 1s\n"));
  EXPECT_THAT(logger->Threads(), ::testing::ElementsAre(std::this_thread::get_id()));
}

TEST(Backoff, DeadlineCutsARealWaitShort) {
  auto backoff = NewBackoff(15s, {BackoffWithLogger(nullptr)});
  // Shorter than the one second of a first wait, so the deadline is what ends it.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 200ms);

  ::testing::internal::CaptureStderr();
  Status status = backoff->BackoffRetry(ctx);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // no logger, no line

  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(),
            "tools sigmoidBackoff BackoffRetry Done failed: context deadline exceeded");
  EXPECT_EQ(backoff->NextWait(), 1s);
  // The wait that was cut short counts as well as the NextWait above.
  EXPECT_EQ(backoff->Attempts(), 2);
}

}  // namespace
}  // namespace tools::backoff
