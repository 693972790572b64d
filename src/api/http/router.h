// The service's router: the middleware chain every request passes (tracing, HTTP metrics,
// request log, recovery, in that order, then the loop guard and access control) and the route
// table. The HTTP metrics have a registry of
// their own, made with the router and served at GET /metrics_v2.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/access_control/access_control.h"
#include "src/api/http/discovery_api/discovery_api.h"
#include "src/api/http/health_check/health_check.h"
#include "src/api/http/prometheus_api/prometheus_api.h"
#include "src/api/http/query_filters_api/query_filters_api.h"
#include "src/config/config.h"
#include "src/watch/watch.h"
#include "tools/http/router/router.h"
#include "tools/logging/system_logger/system_logger.h"
#include "tools/metrics/metrics.h"
#include "tools/rest/rest_service/rest_service.h"

namespace discovery::http_api {

// What the routes are served by; the component container fills it.
struct Deps {
  const config::Config* config = nullptr;  // `pprof.enabled` and the configuration view
  const tools::system_logger::SystemLogger* logger = nullptr;  // request log and recovery reports
  const health_check::Handler* health_check_handler = nullptr;
  const discovery_api::Handler* discovery_handler = nullptr;
  const query_filters_api::Handler* query_filters_handler = nullptr;
  const prometheus_api::Handler* prometheus_handler = nullptr;
  // Answers the requests that the loop guard refuses.
  const tools::rest_service::Interface* rest_service = nullptr;
  // The statistics collector's registry, served at GET /metrics.
  std::shared_ptr<const tools::metrics::Gatherer> metrics_registry;
  // The pseudonym in the Via entries of this instance's outbound requests; a request that
  // carries it is refused with 508. Empty: no request is refused.
  std::string via_received_by;
  // The bearer tokens that every route but the health check and the API document asks for;
  // null: access control is off and every request goes through.
  const access_control::Tokens* tokens = nullptr;
  // Set in a cluster: whether this instance's copy of the registry may be behind (its store
  // does not answer); every answer then says so in kStaleHeader.
  std::function<bool()> stale;
  // The registry's changes, followed by GET /api/v1/discovery/events; null: no such route.
  watch::ChangeFeed* feed = nullptr;
};

// The header of answers served from a copy of the registry that may be behind.
inline constexpr std::string_view kStaleHeader = "X-Discovery-Stale";

// Paths that the request log leaves out (compared without query).
const std::vector<std::string>& LogSkipPaths();

// Builds the router with every middleware and route installed. Aborts (Panic) with "is nil!"
// when a dependency is missing.
std::unique_ptr<tools::http_router::Router> NewRouter(const Deps& deps);

}  // namespace discovery::http_api
