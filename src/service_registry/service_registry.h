// The registry: registration, heartbeats and deregistration of modules, lookups, lists and the
// health check of one module on demand, between the use cases and the module store.
//
// Every module that registered or beat has a heartbeat listener: a deadline, watched by one timer
// of the registry on its executor, that marks the module "UNKNOWN" when no beat arrives within its
// time-out (at most a hundredth of a second late). A beat moves
// the listener's deadline and sets "UP" at once, under the name's lock, so it is never lost and
// the status read after an answered heartbeat is "UP". Writes that concern one name are
// serialised by that name's lock (name_locks.h). With a retention set, a deregistered record that
// is still "DOWN" when its retention runs out is removed from the store.
//
//   auto registry = service_registry::NewService(&store, &probe, {.executor = io.get_executor(),
//                                                                 .logger = &logger});
//   // in a coroutine; the memory registry completes its writes at once:
//   tools::Result<uint64_t> id = co_await registry->Register(ctx, service);  // listener started
//   co_await registry->Heartbeat(ctx, "files");                               // "UP", deadline
//   moved co_await registry->PerformHealthCheck(ctx, *registry->GetByName(ctx, "files"));
//   registry->HeartbeatNow(ctx, "files");  // the same, outside a coroutine (tests, benchmarks)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "src/app_models/models.h"
#include "src/remote_service/remote_service.h"
#include "src/services_storage/services_storage.h"
#include "tools/errors/errors.h"
#include "tools/logging/logger.h"

namespace discovery::service_registry {

using app_models::UserContext;

// Error messages of the table of registry errors.
inline constexpr std::string_view kGetByNameNotFound = "service not found";
inline constexpr std::string_view kGetByNameFailed =
    "service_registry service GetByName GetByName failed";
inline constexpr std::string_view kHeartbeatNotFound =
    "service_registry service Heartbeat ChangeStatusByName service not found";
inline constexpr std::string_view kHeartbeatFailed =
    "service_registry service Heartbeat ChangeStatusByName failed";
inline constexpr std::string_view kDeregisterNotFound =
    "discovery_use_cases UseCase GetById service not found";
inline constexpr std::string_view kDeregisterGetByIdFailed =
    "discovery_use_cases UseCase GetById failed";
inline constexpr std::string_view kDeregisterFailed =
    "discovery_use_cases UseCase Deregister failed";
inline constexpr std::string_view kListFailed = "service_registry service List List failed";
inline constexpr std::string_view kHealthCheckFailed =
    "service_registry service PerformHealthCheck Check failed";

template <typename T>
using Task = boost::asio::awaitable<T>;

// Writes are awaitables: a registry kept elsewhere answers once the write is stored there. Their
// arguments are referenced until they complete, so a caller awaits them at once.
class Interface {
 public:
  virtual ~Interface() = default;

  // Stores the record (status as given, a new identifier) and restarts or starts its listener.
  virtual Task<tools::Result<uint64_t>> Register(const UserContext& ctx,
                                                 const app_models::Service& service) = 0;
  // Sets "UP" and restarts the listener, or starts one; 404 for a name that is not stored.
  virtual Task<tools::Status> Heartbeat(const UserContext& ctx, std::string_view name) = 0;
  // Sets "DOWN" (update date unchanged) and ends the listener; 404 for an unknown identifier.
  // `check` (when set) is asked with the module's name before anything changes, and its error
  // is returned as it is.
  virtual Task<tools::Status> Deregister(const UserContext& ctx, uint64_t id,
                                         const app_models::NameCheck& check) = 0;
  virtual tools::Result<app_models::Service> GetByName(const UserContext& ctx,
                                                       std::string_view name) const = 0;
  virtual tools::Result<services_storage::ListResult> List(
      const UserContext& ctx, const app_models::ListParams& params) const = 0;
  // Probes the module's back URL: a failure marks it "UNKNOWN" and is returned; a success marks
  // a module that was not "UP" (as `service` was read) "UP". Takes no lock, leaves the listener.
  virtual boost::asio::awaitable<tools::Status> PerformHealthCheck(
      UserContext ctx, app_models::Service service) const = 0;
};

struct Options {
  // Where the heartbeat listeners' timer and the retention's run.
  std::optional<boost::asio::io_context::executor_type> executor;
  // Writes the listeners' failure lines, with the scope of the request that started them.
  const tools::logging::CtxLogger* logger = nullptr;
  // The length of one second of heartbeat timing and of the retention below; tests shorten it.
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  // Seconds that a deregistered record stays "DOWN" before it is removed from the store; 0 or
  // less keeps it for ever. A record that left "DOWN" in the meantime (a heartbeat, a passed
  // health check, a registration) stays.
  int64_t down_retention = 0;
  // Called with the name of each record so removed, while the name's lock is held, for what
  // others keep per module (the statistics gauges).
  std::function<void(std::string_view name)> removed;
};

// The registry kept in this process's memory, with what tests and benchmarks use besides the
// interface: its writes complete at once, so they are also offered as plain calls.
class Registry : public Interface {
 public:
  virtual tools::Result<uint64_t> RegisterNow(const UserContext& ctx,
                                              const app_models::Service& service) = 0;
  virtual tools::Status HeartbeatNow(const UserContext& ctx, std::string_view name) = 0;
  virtual tools::Status DeregisterNow(const UserContext& ctx, uint64_t id,
                                      const app_models::NameCheck& check) = 0;

  Task<tools::Result<uint64_t>> Register(const UserContext& ctx,
                                         const app_models::Service& service) final {
    co_return RegisterNow(ctx, service);
  }
  Task<tools::Status> Heartbeat(const UserContext& ctx, std::string_view name) final {
    co_return HeartbeatNow(ctx, name);
  }
  Task<tools::Status> Deregister(const UserContext& ctx, uint64_t id,
                                 const app_models::NameCheck& check) final {
    co_return DeregisterNow(ctx, id, check);
  }

  // Names with a running listener.
  virtual size_t Listeners() const = 0;
  // Names whose lock is held or waited for.
  virtual size_t LockedNames() const = 0;
  // Deregistrations whose retention has not yet run out.
  virtual size_t WaitingRemovals() const = 0;
};

// Aborts (tools::Panic "is nil!") without a store, a probe client, an executor or a logger.
std::unique_ptr<Registry> NewService(services_storage::Interface* store,
                                     const remote_service::Interface* probe, Options options);

// The registry's reads of a store, with the registry's error answers (404 for a name that is not
// stored); every registry serves its reads so.
tools::Result<app_models::Service> GetByNameFrom(const services_storage::Interface& store,
                                                 const UserContext& ctx, std::string_view name);
tools::Result<services_storage::ListResult> ListFrom(const services_storage::Interface& store,
                                                     const UserContext& ctx,
                                                     const app_models::ListParams& params);

// The grace term added to a heartbeat interval: a tenth of it, at least 2 and at most 10,
// cut to whole seconds.
int64_t calcTerm(int64_t interval);
// The listener's time-out in seconds for a module's HeartbeatInterval: the interval (30 when
// 0) plus its grace term. Zero or less expires at once.
int64_t ListenerTimeoutSeconds(int64_t heartbeat_interval);

}  // namespace discovery::service_registry
