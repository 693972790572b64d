// The scrape targets for Prometheus' HTTP service discovery:
//   GET /api/v1/prometheus/targets   one target group per module that is "UP" (the statuses and
//                                    types of `?status=` and `?type=` select as the module list
//                                    does), the host and port of its back URL, with the module's
//                                    fields and labels as __meta_discovery_* labels;
//   GET /prometheus_targets          (deprecated) the host and port of at most 500 modules that
//                                    are "UP", as one target group without labels.
//
//   auto handler = prometheus_api::NewHandler(use_case, &logger, rest);
//   router.GET("/api/v1/prometheus/targets", ... handler->Targets ...);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/use_cases/discovery/discovery.h"
#include "tools/http/handler.h"
#include "tools/logging/logger.h"
#include "tools/rest/rest_service/rest_service.h"

namespace discovery::prometheus_api {

inline constexpr int64_t kMaxTargets = 500;

// The names of the labels each target group of Targets carries; a module's own labels follow
// under kLabelPrefix + key.
inline constexpr std::string_view kMetaName = "__meta_discovery_name";
inline constexpr std::string_view kMetaType = "__meta_discovery_type";
inline constexpr std::string_view kMetaVersion = "__meta_discovery_version";
inline constexpr std::string_view kMetaStatus = "__meta_discovery_status";
inline constexpr std::string_view kMetaId = "__meta_discovery_id";
inline constexpr std::string_view kLabelPrefix = "__meta_discovery_label_";

struct RequestTargets {
  std::vector<std::string> type;    // empty: every type
  std::vector<std::string> status;  // empty: "UP" only
  static const tools::validation::Fields<RequestTargets>& Fields();
};

class Handler {
 public:
  Handler(discovery_use_cases::Interface* use_case, const tools::logging::CtxLogger* logger,
          const tools::rest_service::Interface* rest);
  // 200 with [{"targets": [...], "labels": null}]; a module whose back URL does not parse is
  // left out and logged, so one bad registration never empties the list.
  tools::http::Task<> List(tools::http::Request& request, tools::http::Response& response) const;
  // 200 with [{"targets": ["host:port"], "labels": {...}}, ...] for every selected module the
  // caller may read, in no particular order; a module whose back URL does not parse (logged) or
  // names no host is left out.
  tools::http::Task<> Targets(tools::http::Request& request, tools::http::Response& response) const;

 private:
  discovery_use_cases::Interface* use_case_;
  const tools::logging::CtxLogger* logger_;
  const tools::rest_service::Interface* rest_;
};

// Aborts (tools::Panic "is nil!") without a use case, a logger or a request service.
std::unique_ptr<Handler> NewHandler(discovery_use_cases::Interface* use_case,
                                    const tools::logging::CtxLogger* logger,
                                    const tools::rest_service::Interface* rest);

}  // namespace discovery::prometheus_api
