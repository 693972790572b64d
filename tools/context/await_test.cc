#include "tools/context/await.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tools::context {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Outcome {
  bool ended = false;
  std::thread::id resumed_on;
  std::optional<Error> err;  // the scope's error as the coroutine resumes
};

// Runs AwaitDone(ctx, timeout) and, beside it, a ticker on the same one-thread io_context: the
// ticker only advances while the io_context's thread is free, so ticks during the wait show that
// the wait parked no thread.
Outcome AwaitOnOneThread(const Context& ctx, std::optional<Context::Clock::duration> timeout,
                         int* ticks, std::function<void()> after_start = {}) {
  asio::io_context io(1);
  Outcome outcome;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (after_start) after_start();
        outcome.ended = co_await AwaitDone(ctx, timeout);
        outcome.resumed_on = std::this_thread::get_id();
        outcome.err = ctx.Err();
        finished = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(co_await asio::this_coro::executor);
        while (!finished) {
          tick.expires_after(1ms);
          co_await tick.async_wait(asio::use_awaitable);
          ++*ticks;
        }
      },
      asio::detached);
  io.run();
  return outcome;
}

TEST(AwaitDone, DeadlineEndsTheAwaitingCoroutineOnItsOwnExecutorWithoutBlockingIt) {
  auto [ctx, cancel] = WithTimeout(Background(), 40ms);
  int ticks = 0;
  Outcome outcome = AwaitOnOneThread(ctx, std::nullopt, &ticks);
  EXPECT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.resumed_on, std::this_thread::get_id());
  // The wait's own timer may fire before the scope's deadline timer: the error is there anyway.
  EXPECT_EQ(outcome.err, DeadlineExceeded());
  EXPECT_GT(ticks, 5);
}

TEST(AwaitDone, CancellationFromAnotherThreadResumesTheCoroutineOnItsOwnExecutor) {
  auto [ctx, cancel] = WithCancel(Background());
  int ticks = 0;
  std::thread canceller;
  Outcome outcome = AwaitOnOneThread(ctx, std::nullopt, &ticks,
                                     [&, cancel = cancel] { canceller = std::thread(cancel); });
  canceller.join();
  EXPECT_TRUE(outcome.ended);
  EXPECT_EQ(outcome.resumed_on, std::this_thread::get_id());
  EXPECT_EQ(ctx.Err(), Canceled());
}

TEST(AwaitDone, TimeoutPassingFirstLeavesTheScopeRunning) {
  auto [ctx, cancel] = WithTimeout(Background(), 1h);
  int ticks = 0;
  EXPECT_FALSE(AwaitOnOneThread(ctx, 20ms, &ticks).ended);
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_FALSE(AwaitOnOneThread(Background(), 5ms, &ticks).ended);
}

TEST(AwaitDone, EndedScopeCompletesAtOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  int ticks = 0;
  EXPECT_TRUE(AwaitOnOneThread(ctx, 1h, &ticks).ended);
}

}  // namespace
}  // namespace tools::context
