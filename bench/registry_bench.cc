// Registry: Heartbeat of a module with a running listener, Register of a new name and
// Deregister by identifier, at 10 000 and 1 000 000 registered modules (listeners included,
// with intervals long enough never to expire), and the resident memory per module. Heartbeat
// and Register also run at 4 000 000, where neither size is held by the processor's caches:
// between 1 000 000 and 4 000 000 the cost per op shows what the operation itself adds with size.
//
// Compare sizes each in a process of its own (bench/registry_bench.sh): registrations that run
// after a larger benchmark take memory that it freed and pay no page faults, so within one
// process the smaller size measured less work.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "src/cmd/huge_pages.h"
#include "src/remote_service/remote_service_testing.h"
#include "src/repository/in_memory_storage.h"
#include "src/service_registry/service_registry.h"
#include "tools/testing/silent_logger.h"

namespace {

namespace asio = boost::asio;
using discovery::app_models::Service;
using discovery::app_models::UserContext;

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

// A registry with `n` modules, each with a running listener, on a timer thread of its own, in a
// heap set up as the service's. Module "module-<k>" gets identifier k + 1.
struct Filled {
  explicit Filled(int64_t modules) : n(modules) {
    discovery::cmd::BackHeapWithHugePages();
    long before = ResidentBytes();
    registry = discovery::service_registry::NewService(
        store.get(), &probe, {.executor = io.get_executor(), .logger = &logger});
    thread = std::thread([this] { io.run(); });
    RegisterAll();
    bytes_per_module = n > 0 ? double(ResidentBytes() - before) / double(n) : 0;
  }
  void RegisterAll() {
    for (int64_t i = 0; i < n; ++i) {
      (void)registry->RegisterNow(ctx, Service{.version = "1.0.0",
                                               .back_url = "http://10.0.0.1:" + std::to_string(i),
                                               .name = "module-" + std::to_string(i),
                                               .type = "core",
                                               .status = "UP",
                                               .heartbeat_interval = 3600});
    }
  }
  ~Filled() {
    work.reset();
    io.stop();
    thread.join();
  }

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  UserContext ctx{tools::Context()};
  // As in the service, the store tells a change feed of its changes: a beat that leaves "UP"
  // must cost nothing measurable there.
  discovery::watch::ChangeFeed feed{{.executor = io.get_executor()}};
  std::unique_ptr<discovery::services_storage::Interface> store =
      discovery::repository::NewInMemoryServicesStorage({.feed = &feed});
  discovery::remote_service::FakeProbe probe;
  tools::testing::SilentLogger logger;
  std::unique_ptr<discovery::service_registry::Registry> registry;
  const int64_t n;
  double bytes_per_module = 0;
};

// The names beat are spread over all modules, so at 1 000 000 modules each beat meets records
// and listeners that are cold in the caches, as beats from many modules do; at 10 000 modules
// each name is beat about 20 times. Both sizes do the same work per beat: a running listener is
// found and its module set "UP" in place.
void BM_Heartbeat(benchmark::State& state) {
  Filled filled(state.range(0));
  uint64_t i = 0;
  std::string name;
  for (auto _ : state) {
    name = "module-" + std::to_string((i++ * 7919) % uint64_t(state.range(0)));
    benchmark::DoNotOptimize(filled.registry->HeartbeatNow(filled.ctx, name));
  }
  state.counters["bytes_per_module"] = filled.bytes_per_module;
}

// Each new name sorts next to a random registered one ("module-<k>-<i>" after "module-<k>"), so
// the name index takes it at a random place, as it takes real new names; names that all sorted
// after every registered one would always find the same, cached path. Both sizes register a
// tenth of their modules anew, so both grow by the same share: none of the store's and
// registry's tables doubles within either run (only the timer queue's array does, once, at the
// larger size), so the amortized cost of doubling is in neither figure.
void BM_RegisterNewName(benchmark::State& state) {
  const uint64_t n = uint64_t(state.range(0));
  Filled filled(state.range(0));
  uint64_t i = 0;
  Service s{.version = "1.0.0",
            .back_url = "http://10.0.0.2:80",
            .type = "core",
            .status = "UP",
            .heartbeat_interval = 3600};
  for (auto _ : state) {
    s.name = "module-" + std::to_string((i * 7919) % n) + "-" + std::to_string(i);
    ++i;
    benchmark::DoNotOptimize(filled.registry->RegisterNow(filled.ctx, s));
  }
}

// Every call deregisters a module that is still "UP" with a running listener, at both sizes:
// once all modules are deregistered (after n calls; only the smaller size gets there), all are
// registered again with the timing paused. Calls for modules deregistered before would find no
// listener to end and measure less work at the smaller size than at the larger.
void BM_DeregisterById(benchmark::State& state) {
  const uint64_t n = uint64_t(state.range(0));
  Filled filled(state.range(0));
  uint64_t i = 0;
  uint64_t first_id = 1;  // of module-0 in the current round; module-k has first_id + k
  for (auto _ : state) {
    if (i == n) {
      state.PauseTiming();
      first_id += n;
      filled.RegisterAll();
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(
        filled.registry->DeregisterNow(filled.ctx, first_id + (i++ * 7919) % n, {}));
  }
}

BENCHMARK(BM_Heartbeat)->Arg(10'000)->Arg(1'000'000)->Arg(4'000'000)->Iterations(200'000);
BENCHMARK(BM_RegisterNewName)->Arg(10'000)->Iterations(1'000);
BENCHMARK(BM_RegisterNewName)->Arg(1'000'000)->Iterations(100'000);
BENCHMARK(BM_RegisterNewName)->Arg(4'000'000)->Iterations(400'000);
BENCHMARK(BM_DeregisterById)->Arg(10'000)->Arg(1'000'000)->Iterations(200'000);

}  // namespace

BENCHMARK_MAIN();
