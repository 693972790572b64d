// This instance's copy of the registry kept in etcd: the records under the prefix, loaded once
// and then kept current by a watch, in an in-memory store that serves every read at the cost of
// the memory backend. Each module also has a small state beside its record (the revision its
// record was written at, its lease, whether its "alive" key is there) that writes compare with.
//
// The status read is the record's, except that a record stored "UP" whose "alive" key is gone
// (its lease ran out) reads "UNKNOWN" at once on every instance, before the elected instance
// writes that status into the record. The instance's own record is local: changes of that name
// in etcd are not applied.
//
//   LocalCopy copy(&client, Keys("/discovery/"), replica.get(), {.self_name = "discovery", ...});
//   if (auto loaded = co_await copy.Load(ctx); !loaded) ...           // the whole prefix
//   asio::co_spawn(executor, copy.Follow(ctx), asio::detached);       // the watch, for ever
//   auto txn = co_await client.Txn(...);                              // a write elsewhere
//   bool seen = co_await copy.WaitFor(txn->revision);                 // visible to reads here
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/cluster/record.h"
#include "src/repository/in_memory_storage.h"
#include "tools/etcd/etcd.h"
#include "tools/logging/logger.h"

namespace discovery::cluster {

template <typename T>
using Task = boost::asio::awaitable<T>;

// What writes need to know of a module besides its record.
struct ModuleState {
  bool has_record = false;
  uint64_t id = 0;
  Revision mod_revision = 0;  // of the record's key
  LeaseId lease = 0;          // the record's
  bool stored_up = false;     // the record's own status is "UP"
  bool alive = false;         // the "alive" key is there
};

struct LocalCopyOptions {
  std::string self_name;  // never taken from etcd
  const tools::logging::CtxLogger* logger = nullptr;
  // Called with a name whose "alive" key went away while its record said "UP": its lease ran
  // out. On the thread that applies the watch; must not block.
  std::function<void(std::string_view name)> expired;
  // Called with the name of each record removed from etcd.
  std::function<void(std::string_view name)> removed;
};

class LocalCopy {
 public:
  LocalCopy(tools::etcd::Client* client, Keys keys, repository::Replica* replica,
            LocalCopyOptions options);

  // Reads every key under the prefix at one revision and makes the copy that. Fails with the
  // client's error when etcd does not answer.
  Task<tools::Status> Load(const tools::Context& ctx);
  // Follows the changes after the loaded revision until `ctx` ends: reconnects by itself when
  // the watch breaks (the copy is stale meanwhile) and loads everything again when the revisions
  // it needs were compacted away.
  Task<void> Follow(tools::Context ctx);

  // True once the copy holds `revision`; false at once when the watch is broken (the copy may
  // not catch up soon), or when it breaks while waiting.
  Task<bool> WaitFor(Revision revision);

  std::optional<ModuleState> State(std::string_view name) const;
  // Names whose record says "UP" and whose "alive" key is gone.
  std::vector<std::string> Expired() const;
  Revision Applied() const;
  // Whether the watch is broken: reads come from a copy that may be behind.
  bool Stale() const;
  // Marks the copy stale, when a write found etcd unreachable, until etcd next answers a write
  // (Answered) or the watch next delivers. Writes still wait for the watch meanwhile.
  void SuspectStale();
  void Answered();

 private:
  struct Waiter {
    Revision revision;
    std::move_only_function<void()> resume;
  };
  // The keys of [from, end) at revision `at`, page by page.
  Task<tools::Result<std::vector<tools::etcd::KeyValue>>> ReadRange(tools::Context ctx,
                                                                   std::string from,
                                                                   std::string end, Revision at);
  void Apply(const tools::etcd::WatchBatch& batch);
  void ApplyEvent(bool put, const tools::etcd::KeyValue& kv, std::vector<std::string>& expired,
                  std::vector<std::string>& removed);
  // With mu_ held: puts the record into the replica with the status it reads as.
  void Publish(app_models::Service service, const ModuleState& state);
  // Without mu_: wakes the writers that the copy has caught up with, then tells of the changes.
  void Announce(const std::vector<std::string>& removed, const std::vector<std::string>& expired);
  void Release(bool all);

  tools::etcd::Client* client_;
  const Keys keys_;
  repository::Replica* replica_;
  const LocalCopyOptions options_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, ModuleState> states_;
  Revision applied_ = 0;
  // Written under mu_; read without it by Stale(), which every answer asks.
  std::atomic<bool> broken_ = true;    // the watch is broken, or the copy not yet loaded
  std::atomic<bool> suspect_ = false;  // a write found etcd unreachable since etcd last answered
  std::vector<Waiter> waiters_;
};

}  // namespace discovery::cluster
