// Which instance of a cluster runs the tasks that must run once: one key in etcd, held on a
// lease of its own by the instance that created it. Every second the holder keeps its lease
// alive and the others try to create the key; when the holder stops or dies, its lease runs out
// within the TTL and the next try wins.
//
//   Election election(&client, keys.Leader(), {.candidate = "10.0.0.7:6011", .logger = &log});
//   asio::co_spawn(executor, election.Run(ctx), asio::detached);
//   if (election.Leader()) ... run the statistics pass ...
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tools/etcd/etcd.h"
#include "tools/logging/logger.h"

namespace discovery::cluster {

struct ElectionOptions {
  std::string candidate;  // what the key holds while this instance leads, for operators
  const tools::logging::CtxLogger* logger = nullptr;
  int64_t ttl_seconds = 3;
  std::chrono::milliseconds period{1000};
  // Called on the election's executor once after each round, with whether this instance leads.
  std::function<void(bool leader)> round;
};

class Election {
 public:
  Election(tools::etcd::Client* client, std::string key, ElectionOptions options);

  // Takes part until `ctx` ends; then gives the key up when it holds it.
  boost::asio::awaitable<void> Run(tools::Context ctx);
  bool Leader() const { return leader_.load(std::memory_order_relaxed); }

 private:
  boost::asio::awaitable<void> Round(const tools::Context& ctx);
  // One round's calls, bounded by `bounded`.
  boost::asio::awaitable<void> Try(const tools::Context& ctx, const tools::Context& bounded);
  void Become(bool leader, const tools::Context& ctx, std::string_view why);

  tools::etcd::Client* client_;
  const std::string key_;
  const ElectionOptions options_;
  std::atomic<bool> leader_{false};
  tools::etcd::LeaseId lease_ = 0;  // while leading
};

}  // namespace discovery::cluster
