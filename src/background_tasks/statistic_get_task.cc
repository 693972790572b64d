/*
 * Drives the collector from an endless coroutine that sleeps until an absolute deadline, runs one
 * pass and derives the next deadline from when that pass began.
 */
#include "src/background_tasks/statistic_get_task.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tools/errors/errors.h"

namespace discovery::background_tasks {

using Clock = std::chrono::steady_clock;

Clock::time_point NextTick(Clock::time_point start, Clock::duration period,
                           Clock::time_point began) {
  // The division truncates: with a 5 s period, a pass begun 17 s after the start gives 3 + 1
  // ticks, so 20 s.
  auto ticks = began < start ? 1 : (began - start) / period + 1;
  return start + ticks * period;
}

boost::asio::awaitable<void> StatisticGetTask::StartForever(tools::Context ctx) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const Clock::time_point start = Clock::now();
  Clock::time_point tick = start + options_.period;
  for (;;) {
    timer.expires_at(tick);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Read before the pass: one lasting from 5 s to 17 s gets the tick at 10 s, already past, so
    // the next wait ends at once.
    const Clock::time_point began = Clock::now();
    co_await collector_->DoServicesStats(ctx);
    tick = NextTick(start, options_.period, began);
  }
}

std::unique_ptr<StatisticGetTask> NewStatisticGetTask(statistics::Interface* collector,
                                                      StatisticGetTaskOptions options) {
  if (collector == nullptr) throw tools::Panic("is nil!");
  // NextTick divides by the period, so zero must not reach it.
  if (options.period <= Clock::duration::zero()) throw tools::Panic("non-positive period");
  return std::make_unique<StatisticGetTask>(collector, options);
}

}  // namespace discovery::background_tasks
