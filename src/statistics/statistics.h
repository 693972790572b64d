// The statistics collector: processor and memory gauges of every registered module, of the
// service itself and of all of them together, in a metrics registry of their own (GET /metrics).
//
// A pass reads every module record from the store, asks each module that has not deregistered
// for its figures and measures the service's own process (the record named "discovery"), then
// publishes the sum of what it got as the "total" gauges. A module's two gauges are made the
// first time a pass sees it and are removed only when its record leaves the store (Forget); a
// module whose query fails keeps its last figures and is left out of that pass's
// totals. Queries run concurrently (a bounded number at once), each within its own deadline; what
// a pass publishes is what a pass querying one module after another would publish.
//
//   auto registry = statistics::NewRegistry();
//   auto collector = statistics::NewService(registry, &store, &probe, {.logger = &logger});
//   co_await collector->DoServicesStats(ctx);  // one pass, on the caller's executor
//   router.GET("/metrics", http_middleware::ExpositionHandler(registry));
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/app_models/models.h"
#include "src/remote_service/remote_service.h"
#include "src/services_storage/services_storage.h"
#include "tools/context/context.h"
#include "tools/errors/errors.h"
#include "tools/logging/logger.h"
#include "tools/metrics/metrics.h"

namespace discovery::statistics {

// The per-service gauges of the sums, and of the service itself.
inline constexpr std::string_view kTotalService = "total";
inline constexpr std::string_view kSelfService = "discovery";
// The service label of the gateway's five gauges.
inline constexpr std::string_view kGatewayService = "gateway";

inline constexpr std::string_view kDoStatsDefaultFailed =
    "statistics_service Service DoStatsDefault getServiceHardwareStats failed";
inline constexpr std::string_view kDoStatsIsGatewayFailed =
    "statistics_service Service DoStatsIsGateway getServiceHardwareStats failed";
inline constexpr std::string_view kNoSelfProcess =
    "statistics_service Service getSelfHardwareStats failed: empty selfProcessInfo failed";
inline constexpr std::string_view kSelfMemoryFailed =
    "statistics_service Sevice getSelfHardwareStats Percent failed";

// What one pass adds up.
struct Total {
  double cpu = 0;
  double memory = 0;
};

class Interface {
 public:
  virtual ~Interface() = default;
  // One collection pass; completes when every query of the pass has ended.
  virtual boost::asio::awaitable<void> DoServicesStats(tools::Context ctx) = 0;
};

struct Options {
  // Writes the collector's info and error lines, with the context at hand.
  const tools::logging::CtxLogger* logger = nullptr;
  // How long one module's statistics query may take; a query cut off is a failed one.
  std::chrono::nanoseconds query_timeout = std::chrono::seconds(4);
  // Queries of one pass in flight at once.
  std::size_t max_in_flight = 64;
  // Where the own process's figures are read from; tests point it elsewhere.
  std::string proc_root = "/proc";
  // Asked before each pass when set: false makes the pass measure the service itself only and
  // take back every module's gauges (an instance of a cluster that another instance collects
  // for).
  std::function<bool()> queries_modules;
};

class Service : public Interface {
 public:
  // Measures the service's own process and publishes it as "discovery", adding it to `total`.
  // The figures are 0 when the measurement fails.
  virtual void DoStatsIsSelf(const tools::Context& ctx, Total& total) = 0;
  // Queries one module and publishes its figures, adding them to `total`. On failure its gauges
  // keep their values and `total` is left alone.
  virtual boost::asio::awaitable<tools::Status> DoStatsDefault(app_models::Service module,
                                                               Total& total) = 0;
  // The same for the gateway module, which also reports the five gateway figures.
  virtual boost::asio::awaitable<tools::Status> DoStatsIsGateway(app_models::Service module,
                                                                 Total& total) = 0;
  // Takes back the two gauges of a module that left the store; a pass under way publishes
  // nothing more for it, and a pass after a new registration makes them anew. The gauges of
  // "total" and of the service itself stay.
  virtual void Forget(std::string_view name) = 0;
};

// A new, empty registry for the statistics gauges: the collector registers into it and the
// router exposes it.
std::shared_ptr<tools::metrics::Registry> NewRegistry();

// Builds the collector with the "total" and "discovery" gauges and the five gateway gauges, all
// at 0. Aborts (tools::Panic "is nil!") without a registry, a store, a probe client or a logger.
std::unique_ptr<Service> NewService(std::shared_ptr<tools::metrics::Registerer> registry,
                                    services_storage::Interface* store,
                                    const remote_service::Interface* probe, Options options);

}  // namespace discovery::statistics
