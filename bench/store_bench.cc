// Module store: lookups and upserts by name, and one page of an ordered list, at 1 000 and
// 100 000 records; a heartbeat's status change by name at 10 000 and 1 000 000, in an order
// unrelated to the order of insertion, so that at the larger size the table's slot and the
// record are both cold; new names into the name index at 10 000 and 1 000 000 names.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "src/repository/in_memory_storage.h"
#include "src/repository/name_index.h"

namespace {

using discovery::app_models::ListParams;
using discovery::app_models::Service;
using discovery::app_models::UserContext;

std::unique_ptr<discovery::services_storage::Interface> Filled(int64_t n) {
  auto store = discovery::repository::NewInMemoryServicesStorage();
  UserContext ctx{tools::Context()};
  for (int64_t i = 0; i < n; ++i) {
    store->Upsert(ctx, Service{.version = "1.0." + std::to_string(i % 97),
                               .back_url = "http://10.0.0.1:" + std::to_string(i),
                               .name = "module-" + std::to_string(i * 7919 % n),
                               .type = i % 2 ? "core" : "plugin_sql",
                               .status = "UP"});
  }
  return store;
}

void BM_GetByName(benchmark::State& state) {
  auto store = Filled(state.range(0));
  UserContext ctx{tools::Context()};
  int64_t i = 0;
  std::string name;
  for (auto _ : state) {
    name = "module-" + std::to_string(i++ % state.range(0));
    benchmark::DoNotOptimize(store->GetByName(ctx, name));
  }
}

void BM_Upsert(benchmark::State& state) {
  auto store = Filled(state.range(0));
  UserContext ctx{tools::Context()};
  int64_t i = 0;
  Service s{.version = "2.0.0", .back_url = "http://10.0.0.2:80", .type = "core", .status = "UP"};
  for (auto _ : state) {
    s.name = "module-" + std::to_string(i++ % state.range(0));
    benchmark::DoNotOptimize(store->Upsert(ctx, s));
  }
}

void BM_ChangeStatusByName(benchmark::State& state) {
  auto store = Filled(state.range(0));
  UserContext ctx{tools::Context()};
  uint64_t i = 0;
  std::string name;
  for (auto _ : state) {
    name = "module-" + std::to_string((i++ * 104729) % uint64_t(state.range(0)));
    benchmark::DoNotOptimize(store->ChangeStatusByName(ctx, name, "UP"));
  }
}
BENCHMARK(BM_ChangeStatusByName)->Arg(10'000)->Arg(1'000'000)->Iterations(200'000);

// New names into the name index of `n` names, each sorting next to a random one of them, in
// memory allocated apart from the index as records are.
void BM_NameIndexInsert(benchmark::State& state) {
  const uint64_t n = uint64_t(state.range(0));
  std::vector<std::unique_ptr<std::string>> names;
  discovery::repository::NameIndex index;
  for (uint64_t i = 0; i < n; ++i) {
    names.push_back(std::make_unique<std::string>("module-" + std::to_string(i)));
    index.Insert(*names.back());
  }
  const uint64_t fresh = uint64_t(state.max_iterations);
  for (uint64_t i = 0; i < fresh; ++i) {
    names.push_back(std::make_unique<std::string>("module-" + std::to_string((i * 7919) % n) + "-" +
                                                  std::to_string(i)));
  }
  size_t next = size_t(n);
  for (auto _ : state) index.Insert(*names[next++]);
}
BENCHMARK(BM_NameIndexInsert)->Arg(10'000)->Iterations(1'000);
BENCHMARK(BM_NameIndexInsert)->Arg(1'000'000)->Iterations(100'000);

void BM_ListFirstPageByName(benchmark::State& state) {
  auto store = Filled(state.range(0));
  UserContext ctx{tools::Context()};
  ListParams params{.limit = 30, .order_by = "name", .order_direction = "ASC"};
  for (auto _ : state) benchmark::DoNotOptimize(store->List(ctx, params));
}

BENCHMARK(BM_GetByName)->Arg(1'000)->Arg(100'000);
BENCHMARK(BM_Upsert)->Arg(1'000)->Arg(100'000);
BENCHMARK(BM_ListFirstPageByName)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
