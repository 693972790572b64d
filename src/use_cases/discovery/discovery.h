// The discovery use case, between the registry endpoints and the registry: registration requests
// become records, heartbeats and deregistrations pass on, a lookup answers only after a live
// health check of the module, and the module list applies the client's query filters.
//
//   auto use_case = discovery_use_cases::NewUseCase(registry.get());
//   auto id = co_await use_case->Register(ctx, {.back_address = "http://10.0.0.7:8080",
//                                               .name = "files"});
//   auto found = co_await use_case->Discovery(ctx, "files");   // probes the module first
//   auto page = use_case->List(ctx, {.limit = 30, .filters = parsed_q});
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/app_models/models.h"
#include "src/service_registry/service_registry.h"
#include "tools/errors/errors.h"
#include "tools/query_filters/query_filters.h"

namespace discovery::discovery_use_cases {

using app_models::UserContext;

inline constexpr std::string_view kRegisterFailed = "discovery_use_cases Register Upsert failed";
inline constexpr std::string_view kHeartbeatFailed =
    "discovery_use_cases UseCase Heartbeat Heartbeat failed";
inline constexpr std::string_view kDeregisterFailed =
    "discovery_use_cases UseCase Deregister Deregister failed";
inline constexpr std::string_view kDiscoveryGetByNameFailed =
    "discovery_use_cases UseCase Discovery GetByName failed";
inline constexpr std::string_view kDiscoveryHealthCheckFailed =
    "discovery_use_cases UseCase Discovery PerformHealthCheck failed";
inline constexpr std::string_view kListFilterFailed =
    "plugin_use_cases useCase List filterPlugins failed";
// The 400 answer's message when a heartbeat or deregistration finds no record.
inline constexpr std::string_view kServiceNotExist = "service not exist";

struct ServiceRegisterRequest {
  std::string front_address;
  std::string back_address;
  std::string version;
  std::string name;
  std::string display_name;
  app_models::ModuleType service_type;
  int64_t heartbeat_interval = 0;
  app_models::Labels labels;
};

struct ListParams {
  int64_t offset = 0;
  int64_t limit = 0;
  std::string order_by;
  std::string order_direction;
  std::vector<app_models::ModuleType> type;
  std::optional<bool> has_front_url;
  std::vector<app_models::Status> status;
  std::vector<tools::query_filters::QueryFilter> filters;  // empty: no filtering
  app_models::NameFilter visible;                          // empty: every module
};

struct ListResult {
  std::vector<app_models::Service> services;
  int64_t total = 0;  // every record that passed the selection and the filters
};

class Interface {
 public:
  virtual ~Interface() = default;
  // The writes reference their arguments until they complete, as the registry's do.
  virtual service_registry::Task<tools::Result<uint64_t>> Register(
      const UserContext& ctx, const ServiceRegisterRequest& request) = 0;
  virtual service_registry::Task<tools::Status> Heartbeat(const UserContext& ctx,
                                                          std::string_view name) = 0;
  // `check` as the registry's Deregister takes it: asked with the module's name first.
  virtual service_registry::Task<tools::Status> Deregister(const UserContext& ctx, uint64_t id,
                                                           const app_models::NameCheck& check) = 0;
  // The record as read before the health check; the check's status change shows in later reads.
  virtual boost::asio::awaitable<tools::Result<app_models::Service>> Discovery(
      UserContext ctx, std::string name) = 0;
  virtual tools::Result<ListResult> List(const UserContext& ctx, const ListParams& params) = 0;
};

// Aborts (tools::Panic "is nil!") without a registry. `health_check_timeout` bounds a lookup's
// probe of a module that accepts the connection and never answers.
std::unique_ptr<Interface> NewUseCase(
    service_registry::Interface* registry,
    std::chrono::nanoseconds health_check_timeout = std::chrono::seconds(5));

// The query filters of one list, ready to test records. A condition's text values become a hash
// set when it is made, so a record costs one lookup per condition however many values the
// condition lists. It views the conditions' texts, which must outlive it.
class Filters {
 public:
  explicit Filters(std::span<const tools::query_filters::QueryFilter> filters);
  ~Filters();
  Filters(Filters&&) noexcept;

  // Whether `service` passes every condition, tested in order until one fails;
  // ColumnNotFoundError() when a condition it reaches names a column that Service lacks.
  tools::Result<bool> Passes(const app_models::Service& service) const;

 private:
  struct Condition;
  std::vector<Condition> conditions_;
};

// Whether `service` passes one filter; ColumnNotFoundError() for a column that Service lacks.
tools::Result<bool> Passes(const app_models::Service& service,
                           const tools::query_filters::QueryFilter& filter);

}  // namespace discovery::discovery_use_cases
