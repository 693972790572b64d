// Resident memory the statistics collector adds per module: a pass over 100 000 stored modules
// that all answer their query (two gauges made and registered for each), and then one gather of
// the registry, as a scrape of GET /metrics makes. The heap keeps what a pass or a scrape took at
// its peak, so both figures stay in the process's resident size. Next to the registry's own
// figure (bytes_per_module of bench/registry_bench.cc) this is what a running service holds per
// module:
//   build-release/bench/statistics_memory_bench
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "src/cmd/huge_pages.h"
#include "src/remote_service/remote_service_testing.h"
#include "src/repository/in_memory_storage.h"
#include "src/statistics/statistics.h"
#include "tools/testing/silent_logger.h"

namespace {

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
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
  for (auto _ : state) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, collector->DoServicesStats(tools::Context()), boost::asio::detached);
    io.run();
  }
  const long after_passes = ResidentBytes();
  auto gathered = registry->Gather();
  const long after_gather = ResidentBytes();
  state.counters["passes_B_per_module"] = double(after_passes - before) / double(n);
  state.counters["gather_B_per_module"] = double(after_gather - after_passes) / double(n);
  if (!gathered) state.SkipWithError("gather failed");
}

BENCHMARK(BM_StatisticsMemory)->Arg(100'000)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
