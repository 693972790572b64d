#include "src/background_tasks/statistic_get_task.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace discovery::background_tasks {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(NextTick, IsTheFirstTickOfTheGridAfterThePassBegan) {
  const Clock::time_point start{};
  struct Case {
    Clock::duration began, next;
  };
  for (auto [began, next] : {
           Case{5s, 10s},        // on time
           Case{5s + 3ms, 10s},  // the timer woke a little late
           Case{10s, 15s},       //
           Case{17s, 20s},       // after an overrun: the tick within the last pass
           Case{29s, 30s},       //
       }) {
    EXPECT_EQ(NextTick(start, 5s, start + began) - start, next) << began.count();
  }
}

// Records the passes; the first one overruns the period.
class Passes final : public statistics::Interface {
 public:
  explicit Passes(boost::asio::io_context& io) : io_(io) {}

  boost::asio::awaitable<void> DoServicesStats(tools::Context) override {
    EXPECT_FALSE(running_) << "passes overlap";
    running_ = true;
    began_.push_back(Clock::now());
    if (began_.size() == 1) {
      boost::asio::steady_timer overrun(io_, kPeriod * 5 / 2);
      co_await overrun.async_wait(boost::asio::use_awaitable);
    }
    running_ = false;
    if (began_.size() == 3) io_.stop();
  }

  static constexpr Clock::duration kPeriod = 20ms;
  std::vector<Clock::time_point> began_;

 private:
  boost::asio::io_context& io_;
  bool running_ = false;
};

TEST(StatisticGetTask, FirstPassComesAfterOnePeriodAndPassesNeverOverlap) {
  boost::asio::io_context io;
  Passes passes(io);
  auto task = NewStatisticGetTask(&passes, {.period = Passes::kPeriod});
  const Clock::time_point start = Clock::now();
  boost::asio::co_spawn(io, task->StartForever(tools::context::Background()),
                        boost::asio::detached);
  io.run();
  ASSERT_EQ(passes.began_.size(), 3u);
  EXPECT_GE(passes.began_[0] - start, Passes::kPeriod);
  // The overrun is followed by the next pass, not by one per tick it overran.
  EXPECT_GE(passes.began_[1] - passes.began_[0], Passes::kPeriod * 5 / 2);
}

TEST(StatisticGetTask, NeedsACollector) {
  EXPECT_THROW(NewStatisticGetTask(nullptr), tools::Panic);
}

}  // namespace
}  // namespace discovery::background_tasks
