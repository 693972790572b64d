/*
 * Reports the process's thread count and tcmalloc's memory figures as gauges. The thread count
 * comes from /proc/self/status, the others from the allocator by property name. Describing and
 * collecting walk the same table, so a new allocator figure needs just a new row. Nothing is kept
 * between collections, and a figure that cannot be read is left out rather than reported as zero.
 */
#include "src/api/http/runtime_metrics.h"

#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gperftools/malloc_extension.h>

namespace discovery::http_api {
namespace {

namespace metrics = tools::metrics;

struct Figure {
  std::string_view name;
  std::string_view help;
  const char* property;  // the allocator's property; none for the thread count
};

constexpr Figure kThreads{"process_threads", "Number of OS threads of the process.", nullptr};
constexpr Figure kAllocatorFigures[] = {
    {"tcmalloc_allocated_bytes", "Bytes allocated by the program and not yet freed.",
     "generic.current_allocated_bytes"},
    {"tcmalloc_heap_size_bytes",
     "Bytes the allocator holds in its heap: allocated, fragmented and freed.",
     "generic.heap_size"},
    {"tcmalloc_physical_bytes", "Estimated physical memory the allocator uses, metadata included.",
     "generic.total_physical_bytes"},
    {"tcmalloc_thread_cache_bytes", "Bytes held in the allocator's per-thread caches.",
     "tcmalloc.current_total_thread_cache_bytes"},
    {"tcmalloc_central_cache_free_bytes", "Free bytes in the allocator's central cache.",
     "tcmalloc.central_cache_free_bytes"},
    {"tcmalloc_pageheap_free_bytes", "Free bytes in mapped pages of the allocator's page heap.",
     "tcmalloc.pageheap_free_bytes"},
    {"tcmalloc_pageheap_unmapped_bytes",
     "Free bytes of the allocator's page heap given back to the system.",
     "tcmalloc.pageheap_unmapped_bytes"},
};

constexpr std::string_view kThreadsKey = "Threads:";

// Empty if the file cannot be opened, has no such line or holds no number in it.
std::optional<double> ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(kThreadsKey)) continue;
    try {
      // std::stod skips leading white space, so "Threads:\t12" leaves "\t12" and gives 12. It
      // throws when no number follows.
      return std::stod(line.substr(kThreadsKey.size()));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

metrics::MetricFamily Gauge(const Figure& figure, double value) {
  return {.name = std::string(figure.name),
          .help = std::string(figure.help),
          .type = metrics::Type::kGauge,
          .series = {metrics::Series{.value = value}}};
}

class RuntimeCollector final : public metrics::Collector {
 public:
  // Lists every figure, including those that Collect may leave out.
  std::vector<metrics::Desc> Describe() const override {
    std::vector<metrics::Desc> descs;
    descs.push_back({.name = std::string(kThreads.name), .help = std::string(kThreads.help)});
    for (const Figure& figure : kAllocatorFigures) {
      descs.push_back({.name = std::string(figure.name), .help = std::string(figure.help)});
    }
    return descs;
  }

  // Missing figures do not change the returned status, so one unreadable source does not cost the
  // others.
  tools::Status Collect(std::vector<metrics::MetricFamily>& out) const override {
    if (auto threads = ThreadCount()) out.push_back(Gauge(kThreads, *threads));
    MallocExtension* allocator = MallocExtension::instance();
    for (const Figure& figure : kAllocatorFigures) {
      size_t value = 0;
      // False when the allocator does not know the property; `value` is then not a reading and
      // must not be published.
      if (allocator->GetNumericProperty(figure.property, &value)) {
        out.push_back(Gauge(figure, static_cast<double>(value)));
      }
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<metrics::Collector> NewRuntimeCollector() {
  return std::make_shared<RuntimeCollector>();
}

}  // namespace discovery::http_api
