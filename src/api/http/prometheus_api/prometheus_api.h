// GET /prometheus_targets: the scrape targets for Prometheus' HTTP service discovery, the host
// and port of every module that is "UP" (at most 500), as one target group without labels.
#pragma once

#include <memory>

#include "src/use_cases/discovery/discovery.h"
#include "tools/http/handler.h"
#include "tools/logging/logger.h"

namespace discovery::prometheus_api {

inline constexpr int64_t kMaxTargets = 500;

class Handler {
 public:
  Handler(discovery_use_cases::Interface* use_case, const tools::logging::CtxLogger* logger);
  // 200 with [{"targets": [...], "labels": null}]; a module whose back URL does not parse is
  // left out and logged, so one bad registration never empties the list.
  tools::http::Task<> List(tools::http::Request& request, tools::http::Response& response) const;

 private:
  discovery_use_cases::Interface* use_case_;
  const tools::logging::CtxLogger* logger_;
};

// Aborts (tools::Panic "is nil!") without a use case or a logger.
std::unique_ptr<Handler> NewHandler(discovery_use_cases::Interface* use_case,
                                    const tools::logging::CtxLogger* logger);

}  // namespace discovery::prometheus_api
