// Registry: Heartbeat of a module with a running listener, Register of a new name and
// Deregister by identifier, at 10 000 and 1 000 000 registered modules (listeners included,
// with intervals long enough never to expire), and the resident memory per module.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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

// A registry with `n` modules, each with a running listener, on a timer thread of its own.
struct Filled {
  explicit Filled(int64_t n) {
    long before = ResidentBytes();
    registry = discovery::service_registry::NewService(
        store.get(), &probe, {.executor = io.get_executor(), .logger = &logger});
    thread = std::thread([this] { io.run(); });
    for (int64_t i = 0; i < n; ++i) {
      (void)registry->Register(ctx, Service{.version = "1.0.0",
                                            .back_url = "http://10.0.0.1:" + std::to_string(i),
                                            .name = "module-" + std::to_string(i),
                                            .type = "core",
                                            .status = "UP",
                                            .heartbeat_interval = 3600});
    }
    bytes_per_module = n > 0 ? double(ResidentBytes() - before) / double(n) : 0;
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
  std::unique_ptr<discovery::services_storage::Interface> store =
      discovery::repository::NewInMemoryServicesStorage();
  discovery::remote_service::FakeProbe probe;
  tools::testing::SilentLogger logger;
  std::unique_ptr<discovery::service_registry::Registry> registry;
  double bytes_per_module = 0;
};

void BM_Heartbeat(benchmark::State& state) {
  Filled filled(state.range(0));
  uint64_t i = 0;
  std::string name;
  for (auto _ : state) {
    name = "module-" + std::to_string((i++ * 7919) % uint64_t(state.range(0)));
    benchmark::DoNotOptimize(filled.registry->Heartbeat(filled.ctx, name));
  }
  state.counters["bytes_per_module"] = filled.bytes_per_module;
}

void BM_RegisterNewName(benchmark::State& state) {
  Filled filled(state.range(0));
  uint64_t i = 0;
  Service s{.version = "1.0.0",
            .back_url = "http://10.0.0.2:80",
            .type = "core",
            .status = "UP",
            .heartbeat_interval = 3600};
  for (auto _ : state) {
    s.name = "new-" + std::to_string(i++);
    benchmark::DoNotOptimize(filled.registry->Register(filled.ctx, s));
  }
}

void BM_DeregisterById(benchmark::State& state) {
  Filled filled(state.range(0));
  uint64_t i = 0;
  for (auto _ : state) {
    // Identifiers 1..n; a deregistered module stays stored, so every call finds its record.
    benchmark::DoNotOptimize(
        filled.registry->Deregister(filled.ctx, 1 + (i++ * 7919) % uint64_t(state.range(0))));
  }
}

BENCHMARK(BM_Heartbeat)->Arg(10'000)->Arg(1'000'000)->Iterations(200'000);
BENCHMARK(BM_RegisterNewName)->Arg(10'000)->Arg(1'000'000)->Iterations(200'000);
BENCHMARK(BM_DeregisterById)->Arg(10'000)->Arg(1'000'000)->Iterations(200'000);

}  // namespace

BENCHMARK_MAIN();
