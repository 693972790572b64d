/*
 * Merges keep-alives awaited at the same time into shared etcd requests. A caller queues its lease
 * with a callback that resumes it and, if fewer than `parallel` send loops run, starts one on its
 * own executor. Each loop takes a batch off the front of the queue, sends it with no lock held,
 * answers by position and repeats until the queue is empty. Queue and loop count change under one
 * mutex, so no waiter is left without a loop.
 */
#include "tools/etcd/keepalive_batcher.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tools::etcd {

namespace asio = boost::asio;

struct KeepAliveBatcher::State {
  struct Waiter {
    LeaseId id;
    // Posts the answer to the waiting coroutine's executor.
    std::move_only_function<void(Result<int64_t>)> resume;
  };

  State(Client* client, Options options) : client(client), options(options) {}

  // Sends what waits, a request at a time, until nothing does; then gives its place back.
  static Task<void> SendLoop(std::shared_ptr<State> self) {
    for (;;) {
      std::vector<Waiter> batch;
      {
        std::lock_guard lock(self->mu);
        // The emptiness check and the decrement share one lock: a caller that queues afterwards
        // sees the lower count and starts a loop itself.
        if (self->waiting.empty()) {
          --self->sending;
          co_return;
        }
        // At least one lease, however long its message.
        size_t n = 0;
        // With a limit of 100 and messages of 40 bytes the sums run 40, 80, 120: the loop breaks
        // at n = 2 and two leases go.
        for (size_t bytes = 0; n < self->waiting.size(); ++n) {
          bytes += KeepAliveMessageBytes(self->waiting[n].id);
          if (n > 0 && bytes > self->options.max_bytes) break;
        }
        batch.assign(std::make_move_iterator(self->waiting.begin()),
                     std::make_move_iterator(self->waiting.begin() + n));
        self->waiting.erase(self->waiting.begin(), self->waiting.begin() + n);
        ++self->requests;
      }
      std::vector<LeaseId> ids;
      ids.reserve(batch.size());
      for (const Waiter& waiter : batch) ids.push_back(waiter.id);
      auto [ctx, cancel] = context::WithTimeout(context::Background(), self->options.timeout);
      auto ttls = co_await self->client->KeepAliveMany(ctx, std::move(ids));
      cancel();
      // An error answers the whole batch, and the loop goes on with whatever else waits.
      if (!ttls) {
        for (Waiter& waiter : batch) waiter.resume(Fail(ttls.error()));
        continue;
      }
      for (size_t i = 0; i < ttls->size(); ++i) batch[i].resume((*ttls)[i]);
      if (ttls->size() < batch.size()) {
        // If 3 of 5 leases were answered, batch[3] and batch[4] return to the front. This loop
        // still counts in `sending` and goes round again, so it need not start another.
        std::lock_guard lock(self->mu);
        self->waiting.insert(self->waiting.begin(),
                             std::make_move_iterator(batch.begin() + ttls->size()),
                             std::make_move_iterator(batch.end()));
      }
    }
  }

  Client* const client;
  const Options options;
  std::mutex mu;
  std::vector<Waiter> waiting;  // guarded by mu
  size_t sending = 0;           // send loops running; guarded by mu
  uint64_t requests = 0;        // guarded by mu
};

KeepAliveBatcher::KeepAliveBatcher(Client* client, Options options)
    : state_(std::make_shared<State>(client, options)) {
  // With zero, no caller could start a loop and each would wait forever.
  if (state_->options.parallel == 0) {
    throw Panic("KeepAliveBatcher: parallel must be positive");
  }
}

KeepAliveBatcher::~KeepAliveBatcher() = default;

uint64_t KeepAliveBatcher::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

Task<Result<int64_t>> KeepAliveBatcher::KeepAlive(const Context& ctx, LeaseId id) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<int64_t>)>(
      [this, id, executor](auto handler) {
        // Read before the handler is moved into the closure below.
        auto resumer = asio::get_associated_executor(handler);
        State::Waiter waiter{
            .id = id,
            .resume = [resumer, handler = std::move(handler)](Result<int64_t> ttl) mutable {
              asio::post(resumer, [handler = std::move(handler), ttl = std::move(ttl)]() mutable {
                std::move(handler)(std::move(ttl));
              });
            }};
        bool start = false;
        {
          std::lock_guard lock(state_->mu);
          state_->waiting.push_back(std::move(waiter));
          if (state_->sending < state_->options.parallel) {
            ++state_->sending;
            start = true;
          }
        }
        // Spawned once mu is free, as the loop begins by locking it.
        if (start) asio::co_spawn(executor, State::SendLoop(state_), asio::detached);
      },
      asio::use_awaitable);
}

}  // namespace tools::etcd
