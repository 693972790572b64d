// The process's runtime figures for the HTTP metrics registry (GET /metrics_v2): its threads and
// what the allocator (tcmalloc) holds, read at each scrape. A figure that cannot be read is left
// out of that scrape.
#pragma once

#include <memory>

#include "tools/metrics/metrics.h"

namespace discovery::http_api {

std::shared_ptr<tools::metrics::Collector> NewRuntimeCollector();

}  // namespace discovery::http_api
