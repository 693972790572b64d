// Listeners keep their deadline in an atomic that a beat moves forward, and sit in the bucket of
// one deadline (deadline_buckets.h), which a single timer of the registry waits for. When a bucket
// comes due, each listener whose deadline a beat moved meanwhile goes to the bucket of its new
// deadline; one whose deadline has passed missed its beat. So a beat costs one atomic store and
// never waits for the listener, and a listener costs three words in the buckets, no timer and no
// thread.
#include "src/service_registry/service_registry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "src/app_models/name_table.h"
#include "src/service_registry/deadline_buckets.h"
#include "src/service_registry/name_locks.h"
#include "tools/authentication/authentication.h"
#include "tools/logging/hooks/rabbitmq_hook.h"
#include "tools/rest/server_errors/server_errors.h"
#include "tools/tracing/span_context.h"

namespace discovery::service_registry {
namespace {

namespace asio = boost::asio;
namespace server_errors = tools::server_errors;
using app_models::Service;
using app_models::ServiceNotExist;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMissedFailed =
    "service_registry service missedHeartbeat ChangeStatusByName failed: {}";
constexpr std::string_view kSuccessFailed =
    "service_registry service successHeartbeat ChangeStatusByName failed: {}";
constexpr std::string_view kHealthCheckDeleteFailed =
    "service_registry service PerformHealthCheck Delete {} [{}] failed";
constexpr std::string_view kHealthCheckChangeFailed =
    "service_registry service PerformHealthCheck ChangeStatus {} [{}] failed";

using Timer =
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

using app_models::NameKey;

// Intervals and retentions come from clients and settings: a time beyond a century is as good as
// one of a century, and keeps the deadline arithmetic in range.
constexpr int64_t kLongestSeconds = int64_t{100} * 365 * 24 * 3600;

// A listener's miss is declared at most one tick after its deadline: a hundredth of a second.
constexpr int kTicksPerSecond = 100;

// What a listener's failure lines and its expiry's store call read from the scope that started
// it: the trace and the caller the lines name, and whether the scope keeps its lines off the
// broker. The scope itself would keep the request's span, cancel state and values alive for the
// listener's whole life (about 1.5 KB a module); this keeps 26 bytes and a pointer.
class ScopeValues {
 public:
  explicit ScopeValues(const tools::Context& ctx)
      : logs_disabled_(tools::hooks::LogsDisabled(ctx)) {
    tools::tracing::SpanContext span = tools::tracing::SpanContextFromContext(ctx);
    trace_id_ = span.trace_id;
    span_id_ = span.span_id;
    trace_flags_ = span.trace_flags;
    if (auto info = tools::authentication::MustGetAuthenticatedInfo(ctx)) {
      user_ = std::make_unique<const tools::types::AuthenticationInfo>(std::move(*info));
    }
  }

  // A scope that never ends and holds those values again. Built only when used: for a failure
  // line, and for a miss's store call, which ends the listener.
  tools::Context Rebuild() const {
    tools::Context ctx = tools::context::Background();
    if (trace_id_ != tools::tracing::TraceId{} || span_id_ != tools::tracing::SpanId{}) {
      ctx = tools::tracing::ContextWithSpanContext(
          ctx, {.trace_id = trace_id_, .span_id = span_id_, .trace_flags = trace_flags_});
    }
    if (user_) {
      ctx = tools::context::WithValue(
          ctx, std::string(tools::authentication::kAuthenticationInfoKey), *user_);
    }
    if (logs_disabled_) ctx = tools::hooks::WithLogsDisabled(ctx);
    return ctx;
  }

 private:
  tools::tracing::TraceId trace_id_;
  tools::tracing::SpanId span_id_;
  uint8_t trace_flags_ = 0;
  bool logs_disabled_;
  std::unique_ptr<const tools::types::AuthenticationInfo> user_;  // when the scope had one
};

// What a beat reads and writes, first in a listener, to share a cache line.
struct ListenerHot {
  const std::string name;
  std::atomic<Clock::rep> deadline{0};
  // The time-out it was started with; a later registration with another interval does not
  // change it.
  const Clock::duration timeout;
  std::atomic<bool> cancelled{false};
};

struct Listener final : ListenerHot, DeadlineBuckets::Link {
  Listener(std::string_view name, const tools::Context& scope, Clock::duration timeout)
      : ListenerHot{.name = std::string(name), .timeout = timeout}, scope(scope) {}

  // Relaxed: the deadline carries no other data, and the timer thread reads it again under the
  // name's lock before it declares a miss. A sequentially consistent store would be a full fence
  // on the heartbeat path.
  void Beat() {
    deadline.store((Clock::now() + timeout).time_since_epoch().count(), std::memory_order_relaxed);
  }
  Clock::time_point Deadline() const {
    return Clock::time_point(Clock::duration(deadline.load(std::memory_order_relaxed)));
  }

  // The values of the scope that started the listener, for its failure lines.
  const ScopeValues scope;
};

// The listeners' deadlines and the one timer that waits for the first of them, shared with the
// jobs and the wait on the executor, which may outlive the registry. Those hold `mu` while they
// touch the timer, the buckets' links or the registry, and do nothing once `stopped` (set by the
// registry's destructor), so no listener is read after the registry freed it.
struct ListenerClock {
  explicit ListenerClock(const asio::io_context::executor_type& executor) : timer(executor) {}

  std::mutex mu;
  bool stopped = false;
  Timer timer;
  DeadlineBuckets buckets;
};

// The running listeners by name. An entry is added and removed only under the name's lock; the
// shard locks guard the tables against writers of other names.
class ListenerTable {
 public:
  // The name's listener, which stays while the caller holds the name's lock.
  Listener* Find(const NameKey& key) const {
    const Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    return shard.listeners.Find(key);
  }
  // With no listener for the name.
  void Put(const NameKey& key, std::unique_ptr<Listener> listener) {
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    shard.listeners.Insert(key, std::move(listener));
  }
  // Removes the name's entry when it is `listener` (or any, when null); returns what was removed.
  std::unique_ptr<Listener> Remove(const NameKey& key, const Listener* listener = nullptr) {
    Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    return shard.listeners.Erase(key, listener);
  }
  // Asks for the memory that Find(key) reads first, without waiting for it.
  void Prefetch(const NameKey& key) const {
    const Shard& shard = ShardOf(key);
    std::lock_guard lock(shard.mu);
    shard.listeners.Prefetch(key);
  }
  size_t Size() const {
    size_t size = 0;
    for (const Shard& shard : shards_) {
      std::lock_guard lock(shard.mu);
      size += shard.listeners.Size();
    }
    return size;
  }

 private:
  struct Shard {
    mutable std::mutex mu;
    app_models::NameTable<std::unique_ptr<Listener>> listeners;
  };
  static constexpr size_t kShards = 64;
  Shard& ShardOf(const NameKey& key) { return shards_[key.hash % kShards]; }
  const Shard& ShardOf(const NameKey& key) const { return shards_[key.hash % kShards]; }

  std::array<Shard, kShards> shards_;
};

// Deregistrations waiting for their retention to run out, in the order of their deadlines (a
// fixed time after each deregistration). One timer waits for the first deadline; a record that
// left "DOWN" meanwhile keeps its entry until then, which the removal skips. So a deregistration
// costs an append and a removal a few table lookups, never a walk.
class DownQueue {
 public:
  struct Entry {
    Clock::time_point deadline;
    uint64_t id;
    uint64_t mark;  // which deregistration of the name this is
    std::string name;
  };

  // With the name's lock held. True when the timer is to be armed.
  bool Push(std::string_view name, uint64_t id, Clock::time_point deadline) {
    std::lock_guard lock(mu_);
    uint64_t mark = ++last_mark_;
    if (auto it = marks_.find(name); it != marks_.end()) {
      it->second = mark;
    } else {
      marks_.emplace(std::string(name), mark);
    }
    entries_.push_back({deadline, id, mark, std::string(name)});
    return !std::exchange(armed_, true);
  }

  // The first entry whose deadline has passed, if any.
  std::optional<Entry> PopDue(Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (entries_.empty() || entries_.front().deadline > now) return std::nullopt;
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    return entry;
  }

  // With the name's lock held: whether `entry` is the name's latest deregistration, which it
  // then forgets.
  bool TakeLatest(const Entry& entry) {
    std::lock_guard lock(mu_);
    auto it = marks_.find(std::string_view(entry.name));
    if (it == marks_.end() || it->second != entry.mark) return false;
    marks_.erase(it);
    return true;
  }

  // The next deadline, or none (and the timer is then no longer armed).
  std::optional<Clock::time_point> NextDeadline() {
    std::lock_guard lock(mu_);
    if (entries_.empty()) {
      armed_ = false;
      return std::nullopt;
    }
    return entries_.front().deadline;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
  std::unordered_map<std::string, uint64_t, Hash, std::equal_to<>> marks_;  // name: latest mark
  uint64_t last_mark_ = 0;
  bool armed_ = false;
};

class RegistryImpl final : public Registry {
 public:
  RegistryImpl(services_storage::Interface* store, const remote_service::Interface* probe,
               Options options)
      : store_(store),
        probe_(probe),
        options_(std::move(options)),
        tick_(std::max(
            Clock::duration(1),
            std::chrono::duration_cast<Clock::duration>(options_.second) / kTicksPerSecond)),
        clock_(std::make_shared<ListenerClock>(*options_.executor)),
        removal_timer_(*options_.executor) {}

  ~RegistryImpl() override {
    std::lock_guard lock(clock_->mu);
    clock_->stopped = true;
    clock_->timer.cancel();
  }

  tools::Result<uint64_t> RegisterNow(const UserContext& ctx, const Service& service) override {
    NameKey key(service.name);
    listeners_.Prefetch(key);  // as for a beat
    store_->Prefetch(service.name);
    NameLocks::Guard guard = locks_.Lock(service.name);
    Service stored = store_->Upsert(ctx, service);
    if (Listener* listener = listeners_.Find(key)) {
      Beat(ctx, *listener);
    } else {
      StartListener(ctx, key, stored.heartbeat_interval);
    }
    return stored.id;
  }

  tools::Status HeartbeatNow(const UserContext& ctx, std::string_view name) override {
    NameKey key(name);
    // With a million modules, neither the listener nor the record is in the processor's caches:
    // both tables' slots are asked for together, then the record is asked for while the
    // listener is read, so a beat waits for memory twice rather than four times.
    listeners_.Prefetch(key);
    store_->Prefetch(name);
    NameLocks::Guard guard = locks_.Lock(name);
    if (Listener* listener = listeners_.Find(key)) {
      Beat(ctx, *listener);
      return {};
    }
    tools::Status changed = store_->ChangeStatusByName(ctx, name, app_models::status::Up);
    if (!changed) return HeartbeatFailed(changed.error());
    // The listener's time-out follows the interval stored with the module.
    auto stored = store_->GetByName(ctx, name);
    if (!stored) return HeartbeatFailed(stored.error());
    StartListener(ctx, key, stored->heartbeat_interval);
    return {};
  }

  tools::Status DeregisterNow(const UserContext& ctx, uint64_t id,
                              const app_models::NameCheck& check) override {
    auto name = store_->GetNameById(ctx, id);
    if (!name) {
      if (tools::errors::Is(name.error(), ServiceNotExist())) {
        return tools::Fail(NotFound(kDeregisterNotFound));
      }
      return tools::Fail(tools::errors::Wrap(name.error(), std::string(kDeregisterGetByIdFailed)));
    }
    if (check) {
      if (tools::Status allowed = check(*name); !allowed) return allowed;
    }
    NameLocks::Guard guard = locks_.Lock(*name);
    tools::Status changed = store_->ChangeStatus(ctx, id, app_models::status::Down);
    if (!changed) {
      return tools::Fail(tools::errors::Wrap(changed.error(), std::string(kDeregisterFailed)));
    }
    if (auto listener = listeners_.Remove(NameKey(*name))) Cancel(std::move(listener));
    if (options_.down_retention > 0) {
      auto retention = std::chrono::duration_cast<Clock::duration>(
          std::min(options_.down_retention, kLongestSeconds) * options_.second);
      if (down_.Push(*name, id, Clock::now() + retention)) {
        asio::post(removal_timer_.get_executor(), [this] { ArmRemoval(); });
      }
    }
    return {};
  }

  tools::Result<Service> GetByName(const UserContext& ctx, std::string_view name) const override {
    return GetByNameFrom(*store_, ctx, name);
  }

  tools::Result<services_storage::ListResult> List(
      const UserContext& ctx, const app_models::ListParams& params) const override {
    return ListFrom(*store_, ctx, params);
  }

  asio::awaitable<tools::Status> PerformHealthCheck(UserContext ctx,
                                                    Service service) const override {
    tools::Status checked = co_await probe_->Check(ctx, service.back_url);
    if (!checked) {
      tools::Status changed = store_->ChangeStatus(ctx, service.id, app_models::status::Unknown);
      if (!changed) LogChangeFailure(ctx, kHealthCheckDeleteFailed, service, changed.error());
      co_return tools::Fail(tools::errors::Wrap(checked.error(), std::string(kHealthCheckFailed)));
    }
    if (service.status != app_models::status::Up) {
      tools::Status changed = store_->ChangeStatus(ctx, service.id, app_models::status::Up);
      if (!changed) LogChangeFailure(ctx, kHealthCheckChangeFailed, service, changed.error());
    }
    co_return tools::Status{};
  }

  size_t Listeners() const override { return listeners_.Size(); }
  size_t LockedNames() const override { return locks_.Size(); }
  size_t WaitingRemovals() const override { return down_.Size(); }

 private:
  static tools::Error NotFound(std::string_view message) {
    return server_errors::NewServiceError(server_errors::kNotFound, std::string(message));
  }

  void LogChangeFailure(const tools::Context& ctx, std::string_view format, const Service& service,
                        const tools::Error& error) const {
    options_.logger->LogWithCtx(
        tools::logging::Level::kError, ctx,
        tools::errors::Wrap(error, fmt::format(fmt::runtime(format), service.name, service.type))
            .Text());
  }

  static tools::Status HeartbeatFailed(const tools::Error& error) {
    if (tools::errors::Is(error, ServiceNotExist())) {
      return tools::Fail(NotFound(kHeartbeatNotFound));
    }
    return tools::Fail(tools::errors::Wrap(error, std::string(kHeartbeatFailed)));
  }

  // With the name's lock held: the beat that the listener would take — its deadline moves by its
  // time-out and the module is "UP" again, with a new update date.
  void Beat(const UserContext& ctx, Listener& listener) {
    listener.Beat();
    tools::Status changed = store_->ChangeStatusByName(ctx, listener.name, app_models::status::Up);
    if (!changed) {
      options_.logger->ErrorfWithCtx(listener.scope.Rebuild(), kSuccessFailed,
                                     changed.error().Text());
    }
  }

  // With the name's lock held and no listener for the name.
  void StartListener(const tools::Context& ctx, const NameKey& key, int64_t interval) {
    int64_t seconds = std::min(ListenerTimeoutSeconds(interval), kLongestSeconds);
    auto timeout = std::chrono::duration_cast<Clock::duration>(seconds * options_.second);
    auto listener = std::make_unique<Listener>(key.name, ctx, timeout);
    listener->Beat();
    Listener& started = *listener;
    listeners_.Put(key, std::move(listener));
    // Until it is in its bucket nothing else reaches the new listener: a deregistration needs
    // the name's lock, held here.
    Arm(started);
  }

  // The tick of a deadline: the first one at or after it, so that a listener never comes due
  // before its deadline.
  uint64_t TickOf(Clock::time_point deadline) const {
    Clock::rep at = deadline.time_since_epoch().count();
    if (at <= 0) return 0;
    return static_cast<uint64_t>((at - 1) / tick_.count() + 1);
  }

  // Puts the listener in the bucket of its deadline; on the executor, or with the name's lock
  // held before the listener was ever in a bucket. Only a deadline before the one the timer waits
  // for moves the timer, on its executor.
  void Arm(Listener& listener) {
    if (!clock_->buckets.Insert(&listener, TickOf(listener.Deadline()))) return;
    asio::post(clock_->timer.get_executor(), [this, clock = clock_] {
      std::lock_guard lock(clock->mu);
      if (!clock->stopped) WaitForFirstBucket();
    });
  }

  // On the executor, with the clock's lock held.
  void WaitForFirstBucket() {
    std::optional<uint64_t> first = clock_->buckets.Rearm();
    if (!first) {
      clock_->timer.cancel();
      return;
    }
    clock_->timer.expires_at(Clock::time_point(static_cast<Clock::rep>(*first) * tick_));
    clock_->timer.async_wait([this, clock = clock_](boost::system::error_code error) {
      if (error) return;
      std::lock_guard lock(clock->mu);
      if (!clock->stopped) TakeDueBuckets();
    });
  }

  // On the executor, with the clock's lock held: every listener of a bucket that came due. No
  // listener taken out here is freed by anyone else before this ends (a deregistration frees its
  // listener in a job on this executor, after).
  void TakeDueBuckets() {
    due_.clear();
    uint64_t now = static_cast<uint64_t>(Clock::now().time_since_epoch().count() / tick_.count());
    clock_->buckets.TakeDue(now, due_);
    for (DeadlineBuckets::Link* link : due_) Expired(static_cast<Listener&>(*link));
    WaitForFirstBucket();
  }

  // On the executor: a miss, unless a beat moved the deadline since the listener was put in its
  // bucket.
  void Expired(Listener& listener) {
    if (listener.cancelled) return;
    if (Clock::now() < listener.Deadline()) return Arm(listener);
    NameLocks::Guard guard = locks_.Lock(listener.name);
    // A beat or a deregistration may have come while the lock was awaited.
    if (listener.cancelled) return;
    if (Clock::now() < listener.Deadline()) return Arm(listener);
    std::unique_ptr<Listener> ended = listeners_.Remove(NameKey(listener.name), &listener);
    UserContext scope(ended->scope.Rebuild());
    tools::Status changed =
        store_->ChangeStatusByName(scope, ended->name, app_models::status::Unknown);
    if (!changed) {
      options_.logger->ErrorfWithCtx(scope, kMissedFailed, changed.error().Text());
    }
  }

  // On the executor: waits for the first deadline of the deregistrations, if there is one.
  void ArmRemoval() {
    std::optional<Clock::time_point> next = down_.NextDeadline();
    if (!next) return;
    removal_timer_.expires_at(*next);
    removal_timer_.async_wait([this](boost::system::error_code error) {
      if (!error) RemoveDue();
    });
  }

  // On the executor: removes the records whose retention ran out while they stayed "DOWN".
  void RemoveDue() {
    while (std::optional<DownQueue::Entry> entry = down_.PopDue(Clock::now())) {
      NameLocks::Guard guard = locks_.Lock(entry->name);
      // A later deregistration has an entry of its own; a record that came back since then
      // (a beat, a passed health check, a registration under a new identifier) is not "DOWN"
      // with this identifier any more.
      if (!down_.TakeLatest(*entry)) continue;
      UserContext ctx(tools::context::Background());
      if (!store_->DeleteIfStatus(ctx, entry->id, app_models::status::Down)) continue;
      if (options_.removed) options_.removed(entry->name);
    }
    ArmRemoval();
  }

  // With the name's lock held, the listener out of the table. The executor may be holding it
  // among the listeners of a due bucket, or put it in a bucket again after this, so it leaves its
  // bucket and is freed in a job there.
  void Cancel(std::unique_ptr<Listener> listener) {
    listener->cancelled = true;
    asio::post(clock_->timer.get_executor(), [clock = clock_, listener = std::move(listener)] {
      std::lock_guard lock(clock->mu);
      // Once the registry stopped, the buckets' other links may be freed: leave them be.
      if (!clock->stopped) clock->buckets.Unlink(listener.get());
    });
  }

  services_storage::Interface* const store_;
  const remote_service::Interface* const probe_;
  const Options options_;
  mutable NameLocks locks_;
  ListenerTable listeners_;
  const Clock::duration tick_;  // of the listeners' buckets
  const std::shared_ptr<ListenerClock> clock_;
  std::vector<DeadlineBuckets::Link*> due_;  // used on the executor only, kept for its capacity
  DownQueue down_;
  Timer removal_timer_;  // used on its executor only
};

}  // namespace

tools::Result<Service> GetByNameFrom(const services_storage::Interface& store,
                                     const UserContext& ctx, std::string_view name) {
  auto found = store.GetByName(ctx, name);
  if (found) return found;
  if (tools::errors::Is(found.error(), ServiceNotExist())) {
    return tools::Fail(
        server_errors::NewServiceError(server_errors::kNotFound, std::string(kGetByNameNotFound)));
  }
  return tools::Fail(tools::errors::Wrap(found.error(), std::string(kGetByNameFailed)));
}

tools::Result<services_storage::ListResult> ListFrom(const services_storage::Interface& store,
                                                     const UserContext& ctx,
                                                     const app_models::ListParams& params) {
  auto listed = store.List(ctx, params);
  if (!listed) return tools::Fail(tools::errors::Wrap(listed.error(), std::string(kListFailed)));
  return listed;
}

int64_t calcTerm(int64_t interval) {
  double term = std::clamp(static_cast<double>(interval) / 10, 2.0, 10.0);
  return static_cast<int64_t>(term);
}

int64_t ListenerTimeoutSeconds(int64_t heartbeat_interval) {
  int64_t interval = heartbeat_interval == 0 ? 30 : heartbeat_interval;
  int64_t term = calcTerm(interval);
  if (interval > std::numeric_limits<int64_t>::max() - term)
    return std::numeric_limits<int64_t>::max();
  return interval + term;
}

std::unique_ptr<Registry> NewService(services_storage::Interface* store,
                                     const remote_service::Interface* probe, Options options) {
  if (store == nullptr || probe == nullptr || !options.executor || options.logger == nullptr) {
    throw tools::Panic("is nil!");
  }
  return std::make_unique<RegistryImpl>(store, probe, std::move(options));
}

}  // namespace discovery::service_registry
