/*
 * Exercises the change feed's numbering, its bounded history and the ways a wait can end. The
 * numbering and history tests replace the wall clock with a variable or pass the indexes in, so
 * they expect exact values and need no event loop. The waiting tests start coroutines on an
 * io_context that the test body itself runs in short slices; results therefore appear only during
 * those slices and can be read between them without a lock. Their hour-long waits can pass only if
 * something other than the deadline ends them.
 */
#include "src/watch/watch.h"

#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace discovery::watch {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Leaves `index` at 0, as the feed sets it when the change is published.
Change Registered(std::string name) {
  return {.kind = ChangeKind::kRegister, .record = {.name = std::move(name)}};
}

// Starts WaitBeyond on `io`; the result is set once it completes.
std::shared_ptr<std::optional<uint64_t>> StartWait(asio::io_context& io, ChangeFeed& feed,
                                                   uint64_t after, std::chrono::milliseconds wait) {
  // Shared by the caller and the coroutine, so either may finish first; an empty optional means
  // the wait is still held. `feed` is captured by reference and has to outlive the coroutine.
  auto result = std::make_shared<std::optional<uint64_t>>();
  // Only queues the coroutine: the wait reaches the feed once the caller runs `io`, and its
  // deadline counts from then.
  asio::co_spawn(
      io,
      [&feed, after, wait, result]() -> Task<void> {
        *result = co_await feed.WaitBeyond(after, wait);
      },
      asio::detached);
  return result;
}

TEST(ChangeFeed, IndexStartsAtTheClockAndNeverFallsWhenTheClockDoes) {
  uint64_t clock = 1'000'000;
  ChangeFeed feed({.now_us = [&] { return clock; }});
  EXPECT_EQ(feed.Index(), 1'000'000u);
  EXPECT_EQ(feed.Publish(Registered("a")), 1'000'001u);  // the clock stood still
  clock = 5'000'000;
  EXPECT_EQ(feed.Publish(Registered("b")), 5'000'000u);
  clock = 10;  // set back, as after a restart on a machine whose clock was wrong
  // max(5'000'000 + 1, 10) gives 5'000'001.
  EXPECT_EQ(feed.Publish(Registered("c")), 5'000'001u);
  EXPECT_EQ(feed.Index(), 5'000'001u);
}

TEST(ChangeFeed, IndexNumberedElsewhereStartsAtZeroAndNeverFalls) {
  ChangeFeed feed({.numbered_elsewhere = true});
  EXPECT_EQ(feed.Index(), 0u);
  EXPECT_EQ(feed.PublishAt(40, Registered("a")), 40u);
  // Numbered below the current 40, so it is recorded at 40: two changes share an index and Since
  // returns both.
  EXPECT_EQ(feed.PublishAt(39, Registered("b")), 40u);
  auto since = feed.Since(0);
  ASSERT_TRUE(since);
  ASSERT_EQ(since->size(), 2u);
  EXPECT_EQ((*since)[1].index, 40u);
}

TEST(ChangeFeed, SinceAnswersFromTheBoundedHistoryOrTellsTheCallerToListAgain) {
  uint64_t clock = 100;
  ChangeFeed feed({.now_us = [&] { return clock; }, .history = 3});
  for (const char* name : {"a", "b", "c", "d", "e"}) feed.Publish(Registered(name));  // 101..105
  struct Case {
    uint64_t after;
    std::optional<std::vector<std::string>> names;
  };
  // With three changes kept, 103 to 105 remain. After 102 the next change is 103, still there;
  // after 101 it would be 102, which is gone, so the answer is none rather than a list with a gap.
  for (const Case& c : std::vector<Case>{
           {.after = 100, .names = std::nullopt},  // "a" and "b" are no longer kept
           {.after = 101, .names = std::nullopt},
           {.after = 102, .names = std::vector<std::string>{"c", "d", "e"}},
           {.after = 104, .names = std::vector<std::string>{"e"}},
           {.after = 105, .names = std::vector<std::string>{}},
           {.after = 900, .names = std::vector<std::string>{}},  // from before a restart
       }) {
    auto since = feed.Since(c.after);
    ASSERT_EQ(since.has_value(), c.names.has_value()) << c.after;
    if (!since) continue;
    std::vector<std::string> names;
    for (const Change& change : *since) names.push_back(change.record.name);
    EXPECT_EQ(names, *c.names) << c.after;
  }
  // The clock still reads 100, so the new index can pass 105 only by counting on from the last
  // one. Since(104) could be answered before; Reset drops the history it needs.
  uint64_t reset = feed.Reset();
  EXPECT_GT(reset, 105u);
  EXPECT_FALSE(feed.Since(104).has_value());
  EXPECT_TRUE(feed.Since(reset)->empty());
}

TEST(ChangeFeed, WaitEndsAtOnceWhenBehindAtTheEndOfTheWaitOrWhenCancelledOrItsScopeEnds) {
  asio::io_context io;
  ChangeFeed feed({.executor = io.get_executor()});
  uint64_t now = feed.Index();
  auto behind = StartWait(io, feed, now - 1, 1h);
  auto short_wait = StartWait(io, feed, now, 1ms);
  // A scope that ends from another thread while the wait is parked, and one that has ended.
  auto [scope, end_scope] = tools::context::WithCancel(tools::Context());
  auto [ended, end_ended] = tools::context::WithCancel(tools::Context());
  end_ended();
  auto scoped = std::make_shared<std::optional<uint64_t>>();
  auto already = std::make_shared<std::optional<uint64_t>>();
  // The two waits run in turn: `scoped` is parked only after the wait on the ended scope has
  // returned, so a feed that ignored an ended scope would leave both empty.
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        *already = co_await feed.WaitBeyond(now, 1h, ended);
        *scoped = co_await feed.WaitBeyond(now, 1h, scope);
      },
      asio::detached);
  std::thread ender([&] {
    std::this_thread::sleep_for(20ms);
    end_scope();
  });
  auto cancelled = std::make_shared<std::optional<uint64_t>>();
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer other(io, 5ms);
        // The timer wins after 5 ms and `||` cancels the wait, but the expression finishes only
        // when both sides have completed. A wait deaf to cancellation would hold this coroutine
        // for the hour and leave `cancelled` empty.
        auto first = co_await (feed.WaitBeyond(now, 1h) || other.async_wait(asio::use_awaitable));
        if (first.index() == 1) *cancelled = feed.Index();
      },
      asio::detached);
  // The feed's timer for the end of the hour-long waits keeps the loop busy: run until all ended.
  for (int i = 0; i < 1000 && !(*behind && *short_wait && *cancelled && *already && *scoped); ++i) {
    io.run_for(10ms);
  }
  ender.join();
  EXPECT_EQ(*behind, now);
  EXPECT_EQ(*short_wait, now);
  EXPECT_EQ(*cancelled, now);
  EXPECT_EQ(*already, now);
  EXPECT_EQ(*scoped, now);
  EXPECT_EQ(feed.Waiting(), 0u);
}

TEST(ChangeFeed, EachWaitEndsAtItsOwnDeadlineWhateverOrderTheyCameInAndCloseEndsTheRest) {
  asio::io_context io;
  ChangeFeed feed({.executor = io.get_executor()});
  const uint64_t now = feed.Index();
  auto run_until = [&](auto done) {
    for (int i = 0; i < 500 && !done(); ++i) io.run_for(5ms);
  };
  // Taken before any wait begins, so a wait of 300 ms cannot be due earlier than `start` + 300 ms.
  const auto start = std::chrono::steady_clock::now();
  auto late = StartWait(io, feed, now, 300ms);
  auto forever = StartWait(io, feed, now, 1h);
  io.run_for(20ms);  // both parked, the feed's timer set for the earliest, 300 ms
  // A shorter wait that comes later moves the feed's timer earlier.
  auto early = StartWait(io, feed, now, 50ms);
  std::chrono::steady_clock::duration early_took{}, late_took{};
  run_until([&] { return early->has_value(); });
  early_took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(late->has_value());
  run_until([&] { return late->has_value(); });
  late_took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(*early, now);
  EXPECT_EQ(*late, now);
  // The early wait begins about 20 ms in and is due near 70 ms. Had the feed's timer stayed at the
  // first deadline, it would have ended after 300 ms at the soonest.
  EXPECT_LT(early_took, 290ms);
  EXPECT_GE(late_took, 300ms);
  EXPECT_FALSE(forever->has_value());
  EXPECT_EQ(feed.Waiting(), 1u);
  feed.Close();
  run_until([&] { return forever->has_value(); });
  EXPECT_EQ(*forever, now);
  EXPECT_EQ(feed.Waiting(), 0u);
}

TEST(ChangeFeed, ABurstOfChangesWakesEachWaiterOnceAndWakeUpsAreSpaced) {
  asio::io_context io;
  // Runs the loop for `time`, also once it ran out of work before.
  auto run = [&](auto time) {
    io.restart();
    io.run_for(time);
  };
  ChangeFeed feed({.executor = io.get_executor(), .coalesce = 300ms});
  uint64_t start = feed.Index();
  auto first = StartWait(io, feed, start, 1h);
  // Parks the waiter before the burst; otherwise it would start behind the index and end at once,
  // with no wake-up to coalesce.
  run(10ms);
  EXPECT_EQ(feed.Waiting(), 1u);
  feed.Publish(Registered("a"));
  feed.Publish(Registered("b"));
  // The loop does not run between the three calls, so the single completion carries the index of
  // the last.
  uint64_t burst = feed.Publish(Registered("c"));
  // The first wake-up since the feed began comes at once.
  for (int i = 0; i < 200 && !first->has_value(); ++i) run(1ms);
  auto woke = std::chrono::steady_clock::now();
  EXPECT_EQ(*first, burst);

  // Waits beyond `burst` itself, which the index has already reached, so only a further change can
  // wake it.
  auto second = StartWait(io, feed, burst, 1h);
  run(10ms);
  uint64_t next = feed.Publish(Registered("d"));
  // Ends roughly 110 ms after the first wake-up, well inside the 300 ms spacing.
  run(100ms);
  EXPECT_FALSE(second->has_value()) << "woken within the coalescing time of the last wake-up";
  for (int i = 0; i < 500 && !second->has_value(); ++i) run(10ms);
  EXPECT_EQ(*second, next);
  EXPECT_GE(std::chrono::steady_clock::now() - woke, 300ms);
  EXPECT_EQ(feed.Waiting(), 0u);
}

}  // namespace
}  // namespace discovery::watch
