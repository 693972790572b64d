// Memory the statistics collector adds per module: a pass over 100 000 stored modules that all
// answer their query (the gauges of each made), and then one scrape of its registry as GET
// /metrics makes it (gathered and written as text). The heap keeps what a pass or a scrape took
// at its peak, so both stay in the process's resident size; the allocator's count of bytes in use
// shows what the collector holds for good (held_B_per_module) and what the scrape's answer holds
// (answer_B_per_module). Next to the registry's own figure (bytes_per_module of
// bench/registry_bench.cc) this is what a running service holds per module
// (bench/service_memory.sh measures that whole):
//   build-release/bench/statistics_memory_bench
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <gperftools/malloc_extension.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "src/cmd/huge_pages.h"
#include "src/remote_service/remote_service_testing.h"
#include "src/repository/in_memory_storage.h"
#include "src/statistics/statistics.h"
#include "tools/metrics/exposition.h"
#include "tools/testing/silent_logger.h"

namespace {

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

double AllocatedBytes() {
  size_t bytes = 0;
  MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &bytes);
  return static_cast<double>(bytes);
}

void BM_StatisticsMemory(benchmark::State& state) {
  discovery::cmd::BackHeapWithHugePages();
  const int64_t n = state.range(0);
  tools::testing::SilentLogger logger;
  auto store = discovery::repository::NewInMemoryServicesStorage();
  discovery::app_models::UserContext ctx{tools::Context()};
  for (int64_t i = 0; i < n; ++i) {
    store->Upsert(ctx, {.version = "1.0.0",
                        .back_url = "http://10.0.0.1:" + std::to_string(i),
                        .name = "module-" + std::to_string(i),
                        .type = "core",
                        .status = "UP",
                        .heartbeat_interval = 3600});
  }
  discovery::remote_service::FakeProbe probe;  // every module answers
  auto registry = discovery::statistics::NewRegistry();
  auto collector =
      discovery::statistics::NewService(registry, store.get(), &probe, {.logger = &logger});
  const long before = ResidentBytes();
  const double allocated_before = AllocatedBytes();
  for (auto _ : state) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, collector->DoServicesStats(tools::Context()), boost::asio::detached);
    io.run();
  }
  const long after_passes = ResidentBytes();
  const double allocated_after_passes = AllocatedBytes();
  double allocated_with_answer = 0;
  {
    auto answer = tools::metrics::Expose(*registry, "", "");
    allocated_with_answer = AllocatedBytes();
    if (!answer) state.SkipWithError("scrape failed");
  }
  const long after_scrape = ResidentBytes();
  const double modules = static_cast<double>(n);
  state.counters["passes_B_per_module"] = double(after_passes - before) / modules;
  state.counters["scrape_B_per_module"] = double(after_scrape - after_passes) / modules;
  state.counters["held_B_per_module"] = (allocated_after_passes - allocated_before) / modules;
  state.counters["answer_B_per_module"] =
      (allocated_with_answer - allocated_after_passes) / modules;
}

BENCHMARK(BM_StatisticsMemory)->Arg(100'000)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
