// The registry's change feed: one index that moves on every change of a record (registration,
// status change, deregistration, removal), the last changes behind it, and a wait for the index
// to move. Heartbeats that leave a module "UP" change nothing here and cost a status comparison.
//
// The index never goes backwards, also across a restart: numbered by the feed, each change takes
// max(last + 1, the wall clock in microseconds); numbered by a store kept elsewhere (etcd), each
// change takes that store's revision, the same on every instance.
//
//   watch::ChangeFeed feed({.executor = io.get_executor()});
//   feed.Publish({.kind = ChangeKind::kRegister, .record = stored});  // a store's write
//   uint64_t seen = feed.Index();
//   // in a coroutine: wakes at most every 50 ms, on a change, at the end of the wait, or when
//   // the coroutine is cancelled
//   uint64_t now = co_await feed.WaitBeyond(seen, std::chrono::seconds(30));
//   if (auto changes = feed.Since(seen)) { ... } else { /* too old: list everything again */ }
//   // without a coroutine: the handler runs on its executor with the index
//   feed.AsyncWaitBeyond(seen, deadline, request.context,
//                        asio::bind_executor(strand, [](uint64_t now) { ... }));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/app_models/models.h"
#include "tools/context/context.h"

namespace discovery::watch {

template <typename T>
using Task = boost::asio::awaitable<T>;

enum class ChangeKind { kRegister, kStatus, kDeregister };

struct Change {
  uint64_t index = 0;  // the index this change gave the registry
  ChangeKind kind = ChangeKind::kRegister;
  app_models::Service record;  // the record after the change (for a removal: its last state)
  bool removed = false;        // the record left the store (retention ran out; etcd delete)
  // The record of the same name before the change; none when the name was not stored. A watcher
  // of a selection asks whether the module was in it before or is in it now.
  std::optional<app_models::Service> previous;
};

struct ChangeFeedOptions {
  // Runs the timers that wake waiters (the coalesced wake-up and the ends of their waits). A feed
  // without one can be written and read, not waited on.
  boost::asio::any_io_executor executor;
  // Microseconds of the wall clock, for changes the feed numbers itself.
  std::function<uint64_t()> now_us;
  // The changes are numbered by a store kept elsewhere (PublishAt): the index starts at 0, not
  // at the clock.
  bool numbered_elsewhere = false;
  size_t history = 10'000;                 // changes kept for Since
  std::chrono::milliseconds coalesce{50};  // least time between two wake-ups
};

class ChangeFeed {
 public:
  explicit ChangeFeed(ChangeFeedOptions options = {});
  ~ChangeFeed();
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  // The current index, read without a lock.
  uint64_t Index() const;
  // Changes with index > `after`, oldest first; std::nullopt when `after` is older than the kept
  // history reaches (the caller lists everything again). Empty when `after` is current or ahead.
  std::optional<std::vector<Change>> Since(uint64_t after) const;
  using Clock = std::chrono::steady_clock;
  // Completes with the current index once Index() > after (wake-ups are coalesced: at most one
  // every `coalesce`), at `deadline`, when `scope` ends (a held request whose client hung up),
  // when the operation is cancelled through its handler's cancellation slot, or at Close. The
  // handler runs on its associated executor, never inside this call. A waiter costs an entry in
  // the feed and its handler: no coroutine frame, no timer of its own.
  template <typename Token>
  auto AsyncWaitBeyond(uint64_t after, Clock::time_point deadline, tools::Context scope,
                       Token&& token) {
    return boost::asio::async_initiate<Token, void(uint64_t)>(
        [this](auto handler, uint64_t after, Clock::time_point deadline, tools::Context scope) {
          boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
          Enqueue(after, deadline, std::move(scope), std::move(executor),
                  WaitHandler(std::move(handler)));
        },
        token, after, deadline, std::move(scope));
  }
  // AsyncWaitBeyond for a coroutine, with the wait's length.
  Task<uint64_t> WaitBeyond(uint64_t after, std::chrono::milliseconds wait,
                            tools::Context scope = {}) {
    return AsyncWaitBeyond(after, Clock::now() + wait, std::move(scope),
                           boost::asio::use_awaitable);
  }

  // Records a change that the feed numbers: max(last + 1, now in µs). `change.index` is ignored;
  // returns the index given.
  uint64_t Publish(Change change);
  // Records a change numbered elsewhere (etcd's revision of it). The index never goes backwards:
  // a change numbered below the current index is recorded at the current index.
  uint64_t PublishAt(uint64_t index, Change change);
  // The store was emptied or loaded anew without a change per record: the index moves and the
  // history restarts, so Since of any earlier index answers std::nullopt.
  uint64_t Reset();

  // Shutdown: wakes every waiter now, and later waits return at once.
  void Close();

  // Waiters held now (tests, metrics).
  size_t Waiting() const;

 private:
  using WaitHandler = boost::asio::any_completion_handler<void(uint64_t)>;
  // `executor`: the handler's, kept beside it (posting through the erased handler's own costs a
  // type-erased executor per completion).
  void Enqueue(uint64_t after, Clock::time_point deadline, tools::Context scope,
               boost::asio::any_io_executor executor, WaitHandler handler);

  struct State;  // shared with the timers' handlers, which may outlive the feed
  std::shared_ptr<State> state_;
};

// Microseconds since the epoch of the system clock.
uint64_t WallClockMicros();

}  // namespace discovery::watch
