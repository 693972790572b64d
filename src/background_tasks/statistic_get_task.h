// The statistics task: a collection pass of the statistics collector every period, for the life
// of the process, as a coroutine on a timer.
//
//   auto task = background_tasks::NewStatisticGetTask(&collector);
//   asio::co_spawn(background_executor, task->StartForever(run_scope), asio::detached);
//
// The first pass runs one period after the start. Passes never overlap: the ticks fall on a
// fixed grid from the start, a pass that overruns the period is followed at once by the next,
// and the ticks it overran in between are dropped.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "src/statistics/statistics.h"
#include "tools/context/context.h"

namespace discovery::background_tasks {

inline constexpr std::chrono::seconds kStatisticsPeriod{5};

struct StatisticGetTaskOptions {
  std::chrono::steady_clock::duration period = kStatisticsPeriod;
};

class StatisticGetTask {
 public:
  StatisticGetTask(statistics::Interface* collector, StatisticGetTaskOptions options)
      : collector_(collector), options_(options) {}

  // Runs passes with `ctx` for ever, on the executor it is spawned on. It does not end when `ctx`
  // ends: the statistics stay current for as long as the process serves.
  boost::asio::awaitable<void> StartForever(tools::Context ctx);

 private:
  statistics::Interface* collector_;
  StatisticGetTaskOptions options_;
};

// Aborts (tools::Panic "is nil!") without a collector.
std::unique_ptr<StatisticGetTask> NewStatisticGetTask(statistics::Interface* collector,
                                                      StatisticGetTaskOptions options = {});

// The tick that lets the next pass run once the pass that began at `began` has ended: the first
// of start + k * period (k >= 1) after `began`. When it has passed already by then, the next pass
// runs at once.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point start,
                                               std::chrono::steady_clock::duration period,
                                               std::chrono::steady_clock::time_point began);

}  // namespace discovery::background_tasks
