// Waiters park on a timer of their own executor that runs for their whole wait; a wake-up
// cancels those timers on their executors, so a waiter never runs on another thread and no
// thread is parked. Changes only mark a wake-up as due: one timer of the feed fires it at most
// every `coalesce`, so a burst of changes wakes each waiter once.
#include "src/watch/watch.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace discovery::watch {

namespace asio = boost::asio;

struct ChangeFeed::State : std::enable_shared_from_this<State> {
  struct Waiter {
    Waiter(asio::any_io_executor executor, uint64_t after)
        : executor(executor), timer(executor), after(after) {}
    asio::any_io_executor executor;
    asio::steady_timer timer;  // touched on `executor` only
    uint64_t after;
    size_t slot = kNoSlot;  // place in waiters, guarded by mu
  };
  static constexpr size_t kNoSlot = std::numeric_limits<size_t>::max();

  explicit State(ChangeFeedOptions o) : options(std::move(o)) {
    if (!options.now_us) options.now_us = WallClockMicros;
    executor = options.executor;
    floor = options.numbered_elsewhere ? 0 : options.now_us();
    index.store(floor);
  }

  ChangeFeedOptions options;
  std::atomic<uint64_t> index{0};
  mutable std::mutex mu;
  std::deque<Change> history;  // oldest first; indexes never fall
  uint64_t floor = 0;          // every change above it is in history
  std::vector<std::shared_ptr<Waiter>> waiters;
  asio::any_io_executor executor;
  bool wake_scheduled = false;
  bool closed = false;
  std::chrono::steady_clock::time_point last_wake{};

  // With mu held.
  uint64_t Next(std::optional<uint64_t> given) {
    uint64_t last = index.load(std::memory_order_relaxed);
    uint64_t next = given ? std::max(*given, last) : std::max(last + 1, options.now_us());
    index.store(next, std::memory_order_release);
    return next;
  }

  void Forget(Waiter& waiter) {
    if (waiter.slot == kNoSlot) return;
    size_t slot = waiter.slot;
    waiters[slot] = std::move(waiters.back());
    waiters[slot]->slot = slot;
    waiters.pop_back();
    waiter.slot = kNoSlot;
  }

  // With mu held: makes sure a wake-up runs, no sooner than `coalesce` after the last one.
  void ScheduleWake() {
    if (wake_scheduled || waiters.empty() || !executor) return;
    wake_scheduled = true;
    auto timer = std::make_shared<asio::steady_timer>(executor, last_wake + options.coalesce);
    timer->async_wait([timer, weak = weak_from_this()](const boost::system::error_code&) {
      if (auto state = weak.lock()) state->Wake();
    });
  }

  void Wake() {
    std::vector<std::shared_ptr<Waiter>> ready;
    {
      std::lock_guard lock(mu);
      wake_scheduled = false;
      last_wake = std::chrono::steady_clock::now();
      uint64_t now = index.load(std::memory_order_relaxed);
      for (size_t i = 0; i < waiters.size();) {
        if (waiters[i]->after < now || closed) {
          ready.push_back(waiters[i]);
          Forget(*waiters[i]);
        } else {
          ++i;
        }
      }
    }
    for (auto& waiter : ready) {
      asio::post(waiter->executor, [waiter] { waiter->timer.cancel(); });
    }
  }

  uint64_t Record(std::optional<uint64_t> given, std::optional<Change> change, bool reset) {
    std::lock_guard lock(mu);
    uint64_t at = Next(given);
    if (reset) {
      history.clear();
      floor = at;
    }
    if (change) {
      change->index = at;
      history.push_back(*std::move(change));
      while (history.size() > options.history) {
        floor = history.front().index;
        history.pop_front();
      }
    }
    ScheduleWake();
    return at;
  }
};

uint64_t WallClockMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

ChangeFeed::ChangeFeed(ChangeFeedOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}

ChangeFeed::~ChangeFeed() = default;

uint64_t ChangeFeed::Index() const { return state_->index.load(std::memory_order_acquire); }

std::optional<std::vector<Change>> ChangeFeed::Since(uint64_t after) const {
  std::lock_guard lock(state_->mu);
  if (after >= state_->index.load(std::memory_order_relaxed)) return std::vector<Change>{};
  if (after < state_->floor) return std::nullopt;
  const auto& history = state_->history;
  auto first = std::upper_bound(history.begin(), history.end(), after,
                                [](uint64_t a, const Change& c) { return a < c.index; });
  return std::vector<Change>(first, history.end());
}

Task<uint64_t> ChangeFeed::WaitBeyond(uint64_t after, std::chrono::milliseconds wait) {
  return WaitBeyond(after, wait, tools::Context());
}

Task<uint64_t> ChangeFeed::WaitBeyond(uint64_t after, std::chrono::milliseconds wait,
                                      tools::Context scope) {
  State& state = *state_;
  if (Index() > after) co_return Index();
  auto waiter = std::make_shared<State::Waiter>(co_await asio::this_coro::executor, after);
  waiter->timer.expires_after(wait);
  {
    std::lock_guard lock(state.mu);
    if (state.index.load(std::memory_order_relaxed) > after || state.closed) co_return Index();
    if (!state.executor) state.executor = waiter->executor;
    waiter->slot = state.waiters.size();
    state.waiters.push_back(waiter);
  }
  // The end of the scope cancels the timer on its own executor, whichever thread ends it.
  tools::DoneSubscription gone = scope.OnDone(
      [waiter] { asio::post(waiter->executor, [waiter] { waiter->timer.cancel(); }); });
  boost::system::error_code ended;  // the wait ran out, was cut short, or the caller was cancelled
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ended));
  gone.Reset();
  {
    std::lock_guard lock(state.mu);
    state.Forget(*waiter);
  }
  co_return Index();
}

uint64_t ChangeFeed::Publish(Change change) {
  return state_->Record(std::nullopt, std::move(change), false);
}

uint64_t ChangeFeed::PublishAt(uint64_t index, Change change) {
  return state_->Record(index, std::move(change), false);
}

uint64_t ChangeFeed::Reset() { return state_->Record(std::nullopt, std::nullopt, true); }

void ChangeFeed::Close() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->Wake();
}

size_t ChangeFeed::Waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

}  // namespace discovery::watch
