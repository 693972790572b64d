// Keep-alives of many leases at once: callers that keep leases alive at the same time share
// requests. Each request to etcd carries the leases that wait when it leaves, as many as the
// gateway is sure to read (Client::KeepAliveMany: 17), and at most `parallel` requests are out
// at once, so a lone caller's keep-alive leaves at once and callers that arrive while requests
// are out wait only for the next one. Leases that a request left unanswered go first into the
// next. Under load a thousand beats cost some sixty requests instead of a thousand, for etcd
// as for this process.
//
//   etcd::KeepAliveBatcher batcher(client.get(), {.parallel = 4});
//   // in a coroutine, from any number of callers:
//   Result<int64_t> ttl = co_await batcher.KeepAlive(ctx, lease);  // as Client::KeepAlive
//
// Requests run on the executor of the caller that starts them. A caller whose context ends waits
// for its request all the same: `timeout` bounds each request. The batcher must outlive the
// keep-alives awaited on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "tools/etcd/etcd.h"

namespace tools::etcd {

class KeepAliveBatcher {
 public:
  struct Options {
    size_t max_bytes = kKeepAliveSureBytes;  // of the messages of one request
    size_t parallel = 4;                      // requests out at once
    std::chrono::milliseconds timeout{1000};  // of one request, over every member it tries
  };

  KeepAliveBatcher(Client* client, Options options);
  ~KeepAliveBatcher();
  KeepAliveBatcher(const KeepAliveBatcher&) = delete;
  KeepAliveBatcher& operator=(const KeepAliveBatcher&) = delete;

  // The lease's remaining TTL after the keep-alive (0: the lease is gone), or the request's
  // error, which every lease of that request shares. Fails at once when `ctx` has ended.
  Task<Result<int64_t>> KeepAlive(const Context& ctx, LeaseId id);

  // Requests sent so far (for benchmarks and tests).
  uint64_t Requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tools::etcd
