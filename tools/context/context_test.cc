/*
 * Exercises cancellation scopes: how an end travels from a parent to the contexts derived from it,
 * how deadlines combine, when done callbacks run, and how values and names follow the chain. Each
 * scope starts from Background; a test ends it through the cancel handle or a short time-out, then
 * reads its state. Where a second thread takes part, atomics or a join order the steps. Long waits
 * such as 5s are upper bounds that a passing run does not use up.
 */
#include "tools/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tools {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancellingAParentEndsEveryDescendantButNotDetachedOnes) {
  auto [parent, cancel] = context::WithCancel(context::Background());
  Context valued = context::WithValue(parent, "k", 7);
  auto [child, child_cancel] = context::WithCancel(valued);
  Context detached = context::WithoutCancel(child);
  std::atomic<int> fired = 0;
  auto subscription = child.OnDone([&] { ++fired; });

  EXPECT_FALSE(child.IsDone());
  cancel();
  // A repeated cancel must change nothing: the count below would read 2 if the callback ran again.
  cancel();
  EXPECT_EQ(fired, 1);
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_EQ(*child.Err(), context::Canceled());
  EXPECT_TRUE(valued.IsDone());
  EXPECT_FALSE(detached.IsDone());
  // Detaching drops the end and the deadline alike, yet the value set above the cancelled scope
  // can still be read.
  EXPECT_FALSE(detached.CanEnd());
  EXPECT_FALSE(detached.Deadline().has_value());
  ASSERT_NE(detached.ValueAs<int>("k"), nullptr);
  EXPECT_EQ(*detached.ValueAs<int>("k"), 7);
}

TEST(Context, CancelCauseIsReportedAndChildrenInheritIt) {
  auto [parent, cancel] = context::WithCancel(context::Background());
  auto [child, unused] = context::WithCancel(parent);
  Error cause = errors::New("server failed");
  cancel.WithCause(cause);
  // Err stays the general Canceled value even when a cause is given; the particular error is found
  // through Cause.
  EXPECT_EQ(*child.Err(), context::Canceled());
  EXPECT_EQ(*child.Cause(), cause);
}

TEST(Context, DeadlineEndsTheScopeAndTheEarlierDeadlineWins) {
  auto [outer, cancel_outer] = context::WithTimeout(context::Background(), 30ms);
  auto [inner, cancel_inner] = context::WithTimeout(outer, 1h);
  // The inner scope asks for 1h but cannot outlive its parent, so it reports the parent's 30ms
  // deadline.
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  EXPECT_TRUE(inner.WaitFor(5s));
  EXPECT_EQ(*inner.Err(), context::DeadlineExceeded());
  // A deadline already in the past ends the scope by the time it is returned, so no wait comes
  // before the check.
  auto [past, unused] = context::WithTimeout(context::Background(), -1s);
  EXPECT_EQ(*past.Err(), context::DeadlineExceeded());
}

TEST(Context, DeadlineEarlierThanEveryPendingOneStillEndsItsScopeOnTime) {
  // The timer thread sleeps until the earliest deadline it holds; a scope with an earlier one,
  // made from another thread, has to wake it. Scopes that ended first took theirs away.
  auto [late, cancel_late] = context::WithTimeout(context::Background(), 1h);
  for (int i = 0; i < 100; ++i) context::WithTimeout(context::Background(), 30min).cancel();
  std::optional<CancellableContext> early;
  std::thread([&] { early = context::WithTimeout(context::Background(), 20ms); }).join();
  EXPECT_TRUE(early->context.WaitFor(5s));
  EXPECT_EQ(*early->context.Err(), context::DeadlineExceeded());
  EXPECT_FALSE(late.IsDone());
}

TEST(Context, OnDoneRunsAtOnceOnAnEndedScopeAndNotAfterUnsubscribing) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  int fired = 0;
  auto dropped = ctx.OnDone([&] { ++fired; });
  dropped.Reset();
  cancel();
  EXPECT_EQ(fired, 0);
  auto late = ctx.OnDone([&] { ++fired; });
  EXPECT_EQ(fired, 1);
}

TEST(Context, EndingASubscriptionWaitsForItsCallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::atomic<bool> started = false, resetting = false, finished = false;
  // The two flags force the order: the callback is known to be running before Reset is called, and
  // it cannot finish before the main thread is about to call it.
  auto subscription = ctx.OnDone([&] {
    started = true;
    started.notify_all();
    resetting.wait(false);
    finished = true;  // the callback still uses what it refers to after Reset was called
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  started.wait(false);
  resetting = true;
  resetting.notify_all();
  subscription.Reset();
  // Holds only if Reset blocked until the callback returned; an early return could find the flag
  // still false.
  EXPECT_TRUE(finished);
  canceller.join();

  // A callback may end its own subscription without waiting for itself.
  auto [other, cancel_other] = context::WithCancel(context::Background());
  // Declared first so that the callback can refer to the subscription that is assigned on the next
  // line.
  DoneSubscription self;
  self = other.OnDone([&] { self.Reset(); });
  cancel_other();
}

TEST(Context, WaitForWakesWhenAnotherThreadCancels) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_TRUE(ctx.WaitFor(10s));
  canceller.join();
  // Background has no end, so the wait runs out and reports false.
  EXPECT_FALSE(context::Background().WaitFor(1ms));
}

TEST(Context, ValuesAreFoundInnermostFirst) {
  Context outer = context::WithValue(context::Background(), "k", std::string("outer"));
  Context inner = context::WithValue(outer, "k", std::string("inner"));
  EXPECT_EQ(*inner.ValueAs<std::string>("k"), "inner");
  EXPECT_EQ(*outer.ValueAs<std::string>("k"), "outer");
  EXPECT_EQ(inner.Value("missing"), nullptr);
  // A key that exists with another type gives null, just as a missing key does.
  EXPECT_EQ(inner.ValueAs<int>("k"), nullptr);
}

TEST(Context, PrintableNamesShowTheChain) {
  EXPECT_EQ(context::WithoutCancel(context::Background()).Name(),
            "context.Background.WithoutCancel");
  EXPECT_EQ(context::WithCancel(context::Background()).context.Name(),
            "context.Background.WithCancel");
}

}  // namespace
}  // namespace tools
