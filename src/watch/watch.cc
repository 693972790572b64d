// Waiters are entries of the feed ordered by the end of their wait, each with the completion
// handler of whoever waits: no coroutine frame and no timer per waiter. One timer of the feed ends
// the waits that run out; changes only mark a wake-up as due, and another timer fires it at most
// every `coalesce`, so a burst of changes wakes each waiter once. A handler always runs on its own
// executor, posted there, so a waiter never resumes on another thread or inside a call of the
// feed.
#include "src/watch/watch.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace discovery::watch {

namespace asio = boost::asio;
using Clock = ChangeFeed::Clock;

struct ChangeFeed::State : std::enable_shared_from_this<State> {
  // A waiter's place: the end of its wait, then the order it came in.
  struct Key {
    Clock::time_point deadline;
    uint64_t id = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Waiter {
    uint64_t after = 0;
    asio::any_io_executor executor;  // the handler's
    WaitHandler handler;
    tools::DoneSubscription gone;  // the end of the waiter's scope
  };

  explicit State(ChangeFeedOptions o) : options(std::move(o)) {
    if (!options.now_us) options.now_us = WallClockMicros;
    floor = options.numbered_elsewhere ? 0 : options.now_us();
    index.store(floor);
  }

  ChangeFeedOptions options;
  std::atomic<uint64_t> index{0};
  mutable std::mutex mu;
  std::deque<Change> history;  // oldest first; indexes never fall
  uint64_t floor = 0;          // every change above it is in history
  std::map<Key, Waiter> waiters;
  uint64_t next_waiter = 1;
  bool wake_scheduled = false;
  bool closed = false;
  Clock::time_point last_wake{};
  // The end of a wait that the deadline timer is set for, or about to be; max when none.
  Clock::time_point armed = Clock::time_point::max();
  std::shared_ptr<asio::steady_timer> deadline_timer;  // touched on options.executor only

  using Taken = std::vector<std::map<Key, Waiter>::node_type>;

  // Posts the handler with the index to its own executor; its cancellation slot, which a
  // coroutine reuses for its next operation, is cleared there first, and so is the waiter's
  // scope subscription. The waiter's entry goes along and is freed there too: the thread that
  // ends a burst of waits only hands them out, and memory goes back to the thread that took it.
  static void Complete(std::map<Key, Waiter>::node_type entry, uint64_t at) {
    const asio::any_io_executor executor = entry.mapped().executor;
    asio::post(executor, [entry = std::move(entry), at]() mutable {
      Waiter& waiter = entry.mapped();
      waiter.gone.Reset();
      auto slot = asio::get_associated_cancellation_slot(waiter.handler);
      if (slot.is_connected()) slot.clear();
      std::move(waiter.handler)(at);
    });
  }

  // Completes what was taken, once mu is released.
  void Release(Taken& taken) {
    uint64_t at = index.load(std::memory_order_acquire);
    for (auto& entry : taken) Complete(std::move(entry), at);
    taken.clear();
  }

  // With mu held.
  uint64_t Next(std::optional<uint64_t> given) {
    uint64_t last = index.load(std::memory_order_relaxed);
    uint64_t next = given ? std::max(*given, last) : std::max(last + 1, options.now_us());
    index.store(next, std::memory_order_release);
    return next;
  }

  // With mu held: makes sure a wake-up runs, no sooner than `coalesce` after the last one.
  void ScheduleWake() {
    if (wake_scheduled || waiters.empty() || !options.executor) return;
    wake_scheduled = true;
    auto timer =
        std::make_shared<asio::steady_timer>(options.executor, last_wake + options.coalesce);
    timer->async_wait([timer, weak = weak_from_this()](const boost::system::error_code&) {
      if (auto state = weak.lock()) state->Wake();
    });
  }

  void Wake() {
    Taken ready;
    {
      std::lock_guard lock(mu);
      wake_scheduled = false;
      last_wake = Clock::now();
      uint64_t now = index.load(std::memory_order_relaxed);
      for (auto it = waiters.begin(); it != waiters.end();) {
        auto next = std::next(it);
        if (it->second.after < now || closed) ready.push_back(waiters.extract(it));
        it = next;
      }
    }
    Release(ready);
  }

  // On the executor: sets the deadline timer for the earliest wait.
  void ArmDeadline() {
    Clock::time_point next;
    {
      std::lock_guard lock(mu);
      armed = waiters.empty() ? Clock::time_point::max() : waiters.begin()->first.deadline;
      if (waiters.empty()) return;
      next = armed;
    }
    if (!deadline_timer) deadline_timer = std::make_shared<asio::steady_timer>(options.executor);
    deadline_timer->expires_at(next);  // a wait for a later time ends with operation_aborted
    deadline_timer->async_wait(
        [timer = deadline_timer, weak = weak_from_this()](const boost::system::error_code& ec) {
          if (ec) return;
          if (auto state = weak.lock()) state->Expire();
        });
  }

  // On the executor: ends the waits that ran out.
  void Expire() {
    Taken ended;
    {
      std::lock_guard lock(mu);
      const Clock::time_point now = Clock::now();
      while (!waiters.empty() && waiters.begin()->first.deadline <= now) {
        ended.push_back(waiters.extract(waiters.begin()));
      }
    }
    Release(ended);
    ArmDeadline();
  }

  // The waiter's scope ended or its operation was cancelled: it ends now, if still waiting.
  void Drop(const Key& key) {
    Taken dropped;
    {
      std::lock_guard lock(mu);
      auto it = waiters.find(key);
      if (it == waiters.end()) return;
      dropped.push_back(waiters.extract(it));
    }
    Release(dropped);
  }

  // Cancels a waiter through its handler's cancellation slot.
  struct CancelWait {
    std::weak_ptr<State> state;
    Key key;
    void operator()(asio::cancellation_type) const {
      if (auto s = state.lock()) s->Drop(key);
    }
  };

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

void ChangeFeed::Enqueue(uint64_t after, Clock::time_point deadline, tools::Context scope,
                         asio::any_io_executor executor, WaitHandler handler) {
  State& state = *state_;
  if (!state.options.executor)
    throw std::logic_error("watch ChangeFeed: waited on without an executor");
  auto slot = asio::get_associated_cancellation_slot(handler);
  State::Key key{.deadline = deadline};
  bool now = false;
  {
    std::lock_guard lock(state.mu);
    now = state.index.load(std::memory_order_relaxed) > after || state.closed ||
          deadline <= Clock::now() || scope.IsDone();
    if (!now) {
      key.id = state.next_waiter++;
      state.waiters.emplace(
          key, State::Waiter{
                   .after = after, .executor = std::move(executor), .handler = std::move(handler)});
      if (deadline < state.armed) {
        state.armed = deadline;
        asio::post(state.options.executor, [weak = state.weak_from_this()] {
          if (auto s = weak.lock()) s->ArmDeadline();
        });
      }
    }
  }
  if (now) {
    const uint64_t at = Index();
    asio::post(executor, [handler = std::move(handler), at]() mutable { std::move(handler)(at); });
    return;
  }
  if (slot.is_connected()) {
    slot.template emplace<State::CancelWait>(State::CancelWait{.state = state_, .key = key});
  }
  // The end of the scope ends the wait, whichever thread ends it (at once when it has ended).
  // The subscription goes with the waiter; when the waiter has gone meanwhile, it goes here,
  // after the lock (its callback takes it).
  tools::DoneSubscription gone = scope.OnDone([weak = std::weak_ptr(state_), key] {
    if (auto s = weak.lock()) s->Drop(key);
  });
  std::lock_guard lock(state.mu);
  if (auto it = state.waiters.find(key); it != state.waiters.end())
    it->second.gone = std::move(gone);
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
