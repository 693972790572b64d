#include "src/cluster/cluster_registry.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tools/etcd/keepalive_batcher.h"
#include "tools/rest/server_errors/server_errors.h"

namespace discovery::cluster {
namespace {

namespace asio = boost::asio;
namespace etcd = tools::etcd;
namespace server_errors = tools::server_errors;
using app_models::Service;
using app_models::UserContext;

// Identifiers reserved per write of the ids key: block k of an instance is the one that its
// write at revision r names, [r * kIdBlock, (r + 1) * kIdBlock).
constexpr uint64_t kIdBlock = 1024;
// Writes of one record that lost to concurrent writes of the same record are tried again this
// often before the request is answered 503.
constexpr int kWriteAttempts = 5;
// One attempt of an etcd call of a write. A member whose leader died holds a proposal until
// etcd's own time-out (seconds); the next attempt reaches a member that has a leader again.
constexpr std::chrono::milliseconds kAttemptTimeout{1000};
// Keep-alive requests out at once: beats that arrive meanwhile wait for the next one, together.
constexpr size_t kKeepAliveRequests = 4;
// Misses written per transaction: two comparisons each, within etcd's default of 128
// operations per transaction (--max-txn-ops).
constexpr size_t kMissesPerTxn = 64;
// etcd refuses longer leases.
constexpr int64_t kLongestLease = 9'000'000'000;

// A context bounded by a time-out for as long as it is in scope.
struct Bounded {
  Bounded(const tools::Context& parent, std::chrono::milliseconds timeout) {
    auto [bounded, cancel_bound] = tools::context::WithTimeout(parent, timeout);
    ctx = std::move(bounded);
    cancel = std::move(cancel_bound);
  }
  ~Bounded() { cancel(); }
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;
  tools::Context ctx;
  tools::CancelFunc cancel;
};

tools::Error NotFound(std::string_view message) {
  return server_errors::NewServiceError(server_errors::kNotFound, std::string(message));
}

// The error answer to a write that etcd did not take.
tools::Error StoreFailed(const tools::Error& error) {
  if (etcd::Unavailable(error)) {
    return server_errors::NewServiceError(server_errors::kServiceUnavailable,
                                          std::string(kEtcdUnavailable), error);
  }
  return server_errors::NewServiceError(server_errors::kInternalServerError,
                                        "etcd refused the write", error);
}

int64_t LeaseSeconds(int64_t heartbeat_interval) {
  return std::clamp<int64_t>(service_registry::ListenerTimeoutSeconds(heartbeat_interval), 1,
                             kLongestLease);
}

// A change of one record, written only if the record is still as this instance's copy shows it.
struct Change {
  std::optional<std::string_view> status;  // the new status, or the status as it is
  bool touch_date = false;                 // the update date becomes now
  bool new_lease = false;                  // a fresh lease and "alive" key (the module is "UP")
  bool end_lease = false;                  // the "alive" key goes and the record names no lease
  bool only_if_expired = false;            // only while the "alive" key is absent
  std::optional<uint64_t> id;              // only while the record has this identifier
};

class Impl final : public ClusterRegistry {
 public:
  Impl(etcd::Client* client, LocalCopy* copy, const services_storage::Interface* replica,
       const remote_service::Interface* probe, const Election* election, ClusterOptions options)
      : client_(client),
        copy_(copy),
        replica_(replica),
        probe_(probe),
        election_(election),
        options_(std::move(options)),
        beats_(client, {.parallel = kKeepAliveRequests, .timeout = kAttemptTimeout}) {}

  Task<tools::Result<uint64_t>> Register(const UserContext& ctx, const Service& service) override {
    if (service.name == options_.self_name) co_return tools::Fail(SelfRecord());
    Bounded bounded(ctx, options_.write_timeout);
    auto id = co_await NextId(bounded.ctx);
    if (!id) co_return tools::Fail(Failed(id.error()));
    auto lease = co_await Grant(bounded.ctx, LeaseSeconds(service.heartbeat_interval));
    if (!lease) co_return tools::Fail(Failed(lease.error()));
    Service record = service;
    record.id = *id;
    record.create_date = record.update_date = std::chrono::system_clock::now();
    // The "alive" key first: the copy then never shows the new record without it. The record
    // is written only over the one this instance has seen, so that an attempt repeated after a
    // time-out never stores a second registration: when the comparison fails, the record there
    // is either this registration (an earlier attempt went through) or a newer one to write over.
    const std::vector<etcd::Operation> ops{
        etcd::Operation::Put(options_.keys.Alive(service.name), "", *lease),
        etcd::Operation::Put(options_.keys.Module(service.name), EncodeRecord(record, *lease))};
    const std::vector<etcd::Operation> otherwise{
        etcd::Operation::Get(options_.keys.Module(service.name))};
    std::optional<ModuleState> before = copy_->State(service.name);
    Revision seen = before && before->has_record ? before->mod_revision : 0;
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
      const std::vector<etcd::Compare> compare{{.key = options_.keys.Module(service.name),
                                                .target = etcd::Compare::Target::kModRevision,
                                                .number = seen}};
      auto txn = co_await Txn(bounded.ctx, compare, ops, otherwise);
      if (!txn) {
        RevokeLater(*lease);
        co_return tools::Fail(Failed(txn.error()));
      }
      Revision written = txn->revision;
      if (!txn->succeeded) {
        const std::vector<etcd::KeyValue> current =
            txn->ranges.empty() ? std::vector<etcd::KeyValue>{} : txn->ranges[0];
        auto there = current.empty() ? tools::Result<Record>(tools::Fail(tools::errors::New("")))
                                     : DecodeRecord(current[0].value);
        if (!there || there->service.id != record.id) {
          seen = current.empty() ? 0 : current[0].mod_revision;
          continue;
        }
        written = current[0].mod_revision;
      }
      if (before && before->lease != 0 && before->lease != *lease) RevokeLater(before->lease);
      if (!co_await copy_->WaitFor(written)) co_return tools::Fail(NotYetSeen());
      co_return record.id;
    }
    RevokeLater(*lease);
    co_return tools::Fail(KeptChanging(service.name));
  }

  Task<tools::Status> Heartbeat(const UserContext& ctx, std::string_view name) override {
    if (name == options_.self_name) co_return tools::Status{};
    std::optional<ModuleState> state = copy_->State(name);
    if (!state || !state->has_record) {
      co_return tools::Fail(NotFound(service_registry::kHeartbeatNotFound));
    }
    Bounded bounded(ctx, options_.write_timeout);
    if (state->stored_up && state->alive && state->lease != 0) {
      // The usual beat: the lease lives on, nothing is written.
      auto ttl = co_await KeepAlive(bounded.ctx, state->lease);
      if (!ttl) co_return tools::Fail(Failed(ttl.error()));
      if (*ttl > 0) co_return tools::Status{};
    }
    auto written =
        co_await Write(bounded.ctx, name,
                       {.status = app_models::status::Up, .touch_date = true, .new_lease = true});
    if (!written) co_return tools::Fail(written.error());
    co_return tools::Status{};
  }

  Task<tools::Status> Deregister(const UserContext& ctx, uint64_t id,
                                 const app_models::NameCheck& check) override {
    auto name = replica_->GetNameById(ctx, id);
    if (!name) {
      if (tools::errors::Is(name.error(), app_models::ServiceNotExist())) {
        co_return tools::Fail(NotFound(service_registry::kDeregisterNotFound));
      }
      co_return tools::Fail(tools::errors::Wrap(
          name.error(), std::string(service_registry::kDeregisterGetByIdFailed)));
    }
    if (check) {
      if (tools::Status allowed = check(*name); !allowed) co_return allowed;
    }
    if (*name == options_.self_name) co_return tools::Fail(SelfRecord());
    Bounded bounded(ctx, options_.write_timeout);
    auto written = co_await Write(
        bounded.ctx, *name, {.status = app_models::status::Down, .end_lease = true, .id = id});
    if (!written) co_return tools::Fail(written.error());
    if (options_.down_retention > 0) RemoveLater(*name, *written);
    co_return tools::Status{};
  }

  tools::Result<Service> GetByName(const UserContext& ctx, std::string_view name) const override {
    return service_registry::GetByNameFrom(*replica_, ctx, name);
  }

  tools::Result<services_storage::ListResult> List(
      const UserContext& ctx, const app_models::ListParams& params) const override {
    return service_registry::ListFrom(*replica_, ctx, params);
  }

  Task<tools::Status> PerformHealthCheck(UserContext ctx, Service service) const override {
    tools::Status checked = co_await probe_->Check(ctx, service.back_url);
    // The verdict is written even when the probe used up the request's time.
    Bounded bounded(tools::context::WithoutCancel(ctx), options_.write_timeout);
    if (!checked) {
      if (service.name != options_.self_name && service.status != app_models::status::Unknown) {
        auto written = co_await Write(bounded.ctx, service.name,
                                      {.status = app_models::status::Unknown, .id = service.id});
        if (!written) LogFailure(ctx, "PerformHealthCheck Delete", service, written.error());
      }
      co_return tools::Fail(
          tools::errors::Wrap(checked.error(), std::string(service_registry::kHealthCheckFailed)));
    }
    if (service.name != options_.self_name && service.status != app_models::status::Up) {
      auto written =
          co_await Write(bounded.ctx, service.name,
                         {.status = app_models::status::Up, .new_lease = true, .id = service.id});
      if (!written) LogFailure(ctx, "PerformHealthCheck ChangeStatus", service, written.error());
    }
    co_return tools::Status{};
  }

  void PersistExpired() override {
    if (!election_->Leader()) return;
    std::vector<std::string> names;
    {
      std::lock_guard lock(mu_);
      for (std::string& name : copy_->Expired()) {
        if (persisting_.insert(name).second) names.push_back(std::move(name));
      }
    }
    for (size_t from = 0; from < names.size(); from += kMissesPerTxn) {
      const size_t to = std::min(names.size(), from + kMissesPerTxn);
      std::vector<std::string> batch(std::make_move_iterator(names.begin() + from),
                                     std::make_move_iterator(names.begin() + to));
      asio::co_spawn(options_.executor, PersistMany(std::move(batch)), asio::detached);
    }
  }

 private:
  static tools::Error SelfRecord() {
    return server_errors::NewServiceError(server_errors::kConflict, std::string(kSelfRecord));
  }
  // The answer to a write that etcd did not take; while etcd does not answer, reads say that
  // the copy may be behind.
  tools::Error Failed(const tools::Error& error) const {
    if (etcd::Unavailable(error)) copy_->SuspectStale();
    return StoreFailed(error);
  }
  static tools::Error KeptChanging(std::string_view name) {
    return server_errors::NewServiceError(
        server_errors::kServiceUnavailable,
        fmt::format("the record of {} kept changing under concurrent writes; try again", name));
  }
  static tools::Error NotYetSeen() {
    return server_errors::NewServiceError(server_errors::kServiceUnavailable,
                                          std::string(kNotYetSeen));
  }

  void LogFailure(const tools::Context& ctx, std::string_view what, const Service& service,
                  const tools::Error& error) const {
    options_.logger->LogWithCtx(
        tools::logging::Level::kError, ctx,
        tools::errors::Wrap(error, fmt::format("service_registry service {} {} [{}] failed", what,
                                               service.name, service.type))
            .Text());
  }

  // Writes `change` into the record of `name` as the copy shows it, again when another write of
  // the record came first; the revision it was written at once the copy shows it.
  Task<tools::Result<Revision>> Write(const tools::Context& ctx, std::string_view name,
                                      Change change) const {
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
      std::optional<ModuleState> state = copy_->State(name);
      auto found = replica_->GetByName(UserContext(ctx), name);
      if (!state || !state->has_record || !found || (change.id && state->id != *change.id)) {
        co_return tools::Fail(NotFound(change.id ? service_registry::kDeregisterNotFound
                                                 : service_registry::kHeartbeatNotFound));
      }
      if (change.only_if_expired && (state->alive || !state->stored_up)) co_return Revision{0};
      Service record = *std::move(found);
      if (change.status) record.status = *change.status;
      if (change.touch_date) record.update_date = std::chrono::system_clock::now();
      LeaseId lease = change.end_lease ? 0 : state->lease;
      if (change.new_lease) {
        auto granted = co_await Grant(ctx, LeaseSeconds(record.heartbeat_interval));
        if (!granted) co_return tools::Fail(Failed(granted.error()));
        lease = *granted;
      }
      std::vector<etcd::Compare> compare{{.key = options_.keys.Module(name),
                                          .target = etcd::Compare::Target::kModRevision,
                                          .number = state->mod_revision}};
      if (change.only_if_expired) {
        compare.push_back({.key = options_.keys.Alive(name),
                           .target = etcd::Compare::Target::kCreateRevision,
                           .number = 0});
      }
      std::vector<etcd::Operation> ops;
      if (change.new_lease)
        ops.push_back(etcd::Operation::Put(options_.keys.Alive(name), "", lease));
      if (change.end_lease) ops.push_back(etcd::Operation::Delete(options_.keys.Alive(name)));
      ops.push_back(etcd::Operation::Put(options_.keys.Module(name), EncodeRecord(record, lease)));
      std::vector<etcd::Operation> otherwise{etcd::Operation::Get(options_.keys.Module(name))};
      auto txn = co_await Txn(ctx, compare, ops, otherwise);
      if (!txn) {
        if (change.new_lease) RevokeLater(lease);
        co_return tools::Fail(Failed(txn.error()));
      }
      if (!txn->succeeded) {
        // Another write came first: once the copy shows it, this one is tried on top of it.
        if (change.new_lease) RevokeLater(lease);
        // A miss that a beat or another write overtook is no miss any more.
        if (change.only_if_expired) co_return Revision{0};
        if (txn->ranges.empty() || txn->ranges[0].empty()) {
          co_return tools::Fail(NotFound(change.id ? service_registry::kDeregisterNotFound
                                                   : service_registry::kHeartbeatNotFound));
        }
        Revision current = txn->ranges[0][0].mod_revision;
        if (!co_await copy_->WaitFor(current)) co_return tools::Fail(NotYetSeen());
        continue;
      }
      if (state->lease != 0 && state->lease != lease) RevokeLater(state->lease);
      if (!co_await copy_->WaitFor(txn->revision)) co_return tools::Fail(NotYetSeen());
      co_return txn->revision;
    }
    co_return tools::Fail(KeptChanging(name));
  }

  Task<tools::Result<uint64_t>> NextId(const tools::Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (next_id_ < end_id_) co_return next_id_++;
    }
    const std::string ids = options_.keys.Ids();
    auto revision = co_await Put(ctx, ids, options_.self_name);
    if (!revision) co_return tools::Fail(revision.error());
    std::lock_guard lock(mu_);
    if (next_id_ >= end_id_) {
      next_id_ = static_cast<uint64_t>(*revision) * kIdBlock;
      end_id_ = next_id_ + kIdBlock;
    }
    co_return next_id_++;
  }

  void RevokeLater(LeaseId lease) const {
    asio::co_spawn(
        options_.executor,
        [this, lease]() -> Task<void> {
          Bounded bounded(tools::context::Background(), options_.write_timeout);
          (void)co_await client_->Revoke(bounded.ctx, lease);
        },
        asio::detached);
  }

  // Removes the record once the retention has run out, unless it was written since.
  void RemoveLater(std::string name, Revision written) {
    auto retention = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::min<int64_t>(options_.down_retention, int64_t{100} * 365 * 24 * 3600) *
        options_.second);
    asio::co_spawn(
        options_.executor,
        [this, name = std::move(name), written, retention]() -> Task<void> {
          asio::steady_timer timer(options_.executor, retention);
          co_await timer.async_wait(asio::use_awaitable);
          Bounded bounded(tools::context::Background(), options_.write_timeout);
          std::vector<etcd::Compare> unchanged{{.key = options_.keys.Module(name),
                                                .target = etcd::Compare::Target::kModRevision,
                                                .number = written}};
          std::vector<etcd::Operation> remove{etcd::Operation::Delete(options_.keys.Module(name))};
          (void)co_await client_->Txn(bounded.ctx, std::move(unchanged), std::move(remove));
        },
        asio::detached);
  }

  // Writes the misses of `names` in one transaction, which holds only while every one of them
  // is still as the copy shows it; otherwise (a beat overtook one of them) name by name.
  Task<void> PersistMany(std::vector<std::string> names) {
    Bounded bounded(tools::context::Background(), options_.write_timeout);
    std::vector<etcd::Compare> compare;
    std::vector<etcd::Operation> ops;
    const auto now = std::chrono::system_clock::now();
    for (const std::string& name : names) {
      std::optional<ModuleState> state = copy_->State(name);
      auto found = replica_->GetByName(UserContext(bounded.ctx), name);
      if (!state || !state->has_record || !state->stored_up || state->alive || !found) continue;
      Service record = *std::move(found);
      record.status = app_models::status::Unknown;
      record.update_date = now;
      compare.push_back({.key = options_.keys.Module(name),
                         .target = etcd::Compare::Target::kModRevision,
                         .number = state->mod_revision});
      compare.push_back({.key = options_.keys.Alive(name),
                         .target = etcd::Compare::Target::kCreateRevision,
                         .number = 0});
      // The lease ran out with its key: nothing is left to revoke.
      ops.push_back(etcd::Operation::Put(options_.keys.Module(name), EncodeRecord(record, 0)));
    }
    bool written = ops.empty();
    if (!written) {
      const std::vector<etcd::Operation> otherwise;
      auto txn = co_await Txn(bounded.ctx, compare, ops, otherwise);
      if (txn && txn->succeeded) {
        const bool seen = co_await copy_->WaitFor(txn->revision);
        written = seen;
      }
    }
    if (written) {
      std::lock_guard lock(mu_);
      for (const std::string& name : names) persisting_.erase(name);
      co_return;
    }
    for (std::string& name : names) co_await PersistOne(std::move(name));
  }

  Task<void> PersistOne(std::string name) {
    Bounded bounded(tools::context::Background(), options_.write_timeout);
    auto written = co_await Write(bounded.ctx, name,
                                  {.status = app_models::status::Unknown,
                                   .touch_date = true,
                                   .end_lease = true,
                                   .only_if_expired = true});
    if (!written) {
      options_.logger->LogWithCtx(
          tools::logging::Level::kError, bounded.ctx,
          fmt::format("service_registry service missedHeartbeat ChangeStatusByName failed: {}",
                      written.error().Text()));
    }
    std::lock_guard lock(mu_);
    persisting_.erase(name);
  }

  // An etcd call of a write, `call(attempt_ctx)`, each attempt bounded by kAttemptTimeout and
  // made again while etcd is unavailable and the write's own time is not up. Only for calls
  // that are safe to repeat: a lease more, an identifier block more, or a transaction that
  // compares a revision, which an attempt that etcd applied after all makes fail its comparison.
  template <typename Call>
  auto Retried(const tools::Context& ctx, Call call) const -> decltype(call(ctx)) {
    for (;;) {
      Bounded attempt(ctx, kAttemptTimeout);
      auto result = co_await call(attempt.ctx);
      if (result || !etcd::Unavailable(result.error()) || ctx.IsDone()) {
        if (result) copy_->Answered();
        co_return result;
      }
    }
  }
  Task<tools::Result<etcd::LeaseId>> Grant(const tools::Context& ctx, int64_t ttl) const {
    // Scalars by value: this function returns before the call is made.
    return Retried(ctx, [this, ttl](const tools::Context& c) { return client_->Grant(c, ttl); });
  }
  Task<tools::Result<int64_t>> KeepAlive(const tools::Context& ctx, etcd::LeaseId lease) const {
    return Retried(ctx,
                   [this, lease](const tools::Context& c) { return beats_.KeepAlive(c, lease); });
  }
  Task<tools::Result<Revision>> Put(const tools::Context& ctx, const std::string& key,
                                    const std::string& value) const {
    // The caller's objects, which its await keeps.
    return Retried(
        ctx, [this, &key, &value](const tools::Context& c) { return client_->Put(c, key, value); });
  }
  Task<tools::Result<etcd::TxnResult>> Txn(const tools::Context& ctx,
                                           const std::vector<etcd::Compare>& compare,
                                           const std::vector<etcd::Operation>& success,
                                           const std::vector<etcd::Operation>& failure) const {
    return Retried(ctx, [this, &compare, &success, &failure](const tools::Context& c) {
      return client_->Txn(c, compare, success, failure);
    });
  }

  etcd::Client* const client_;
  LocalCopy* const copy_;
  const services_storage::Interface* const replica_;
  const remote_service::Interface* const probe_;
  const Election* const election_;
  const ClusterOptions options_;
  // Beats that arrive together share keep-alive requests.
  mutable etcd::KeepAliveBatcher beats_;

  std::mutex mu_;
  uint64_t next_id_ = 0;                        // guarded by mu_
  uint64_t end_id_ = 0;                         // guarded by mu_
  std::unordered_set<std::string> persisting_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<ClusterRegistry> NewClusterRegistry(etcd::Client* client, LocalCopy* copy,
                                                    const services_storage::Interface* replica,
                                                    const remote_service::Interface* probe,
                                                    const Election* election,
                                                    ClusterOptions options) {
  if (client == nullptr || copy == nullptr || replica == nullptr || probe == nullptr ||
      election == nullptr || options.logger == nullptr) {
    throw tools::Panic("is nil!");
  }
  return std::make_unique<Impl>(client, copy, replica, probe, election, std::move(options));
}

}  // namespace discovery::cluster
