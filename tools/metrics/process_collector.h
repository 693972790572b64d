// The process metrics every Prometheus target is expected to expose (CPU time, file descriptors,
// memory, start time), read from the Linux proc file system at each collection. A figure that
// cannot be read is left out of that scrape.
//
//   registry->Register(metrics::NewProcessCollector());
#pragma once

#include <memory>
#include <string>

#include "tools/metrics/metrics.h"

namespace tools::metrics {

struct ProcessCollectorOptions {
  // Where the proc file system is mounted and which process in it to read; tests point these at
  // a fixture.
  std::string proc_root = "/proc";
  std::string pid = "self";
};

std::shared_ptr<Collector> NewProcessCollector(ProcessCollectorOptions options = {});

}  // namespace tools::metrics
