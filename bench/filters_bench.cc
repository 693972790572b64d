// Lists of 10 000 modules under the heaviest query filters a client can send, from the parse of
// `q` to the page: every condition with as many values as one takes, all of them passed by every
// module (so each module is tested against each), a condition with more values than one takes
// (which the parse refuses), and as many conditions as the text holds. The value list of a
// column, with long values and a long search text. The filter text is given as it is after
// decompression; LZ-String expands a `q` to at most 1 Mi characters, which no case here exceeds.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include "src/remote_service/remote_service_testing.h"
#include "src/repository/in_memory_storage.h"
#include "src/service_registry/service_registry.h"
#include "src/use_cases/discovery/discovery.h"
#include "src/use_cases/query_filters/query_filters.h"
#include "tools/query_filters/query_filters.h"
#include "tools/testing/silent_logger.h"

namespace {

namespace asio = boost::asio;
namespace query_filters = tools::query_filters;
using discovery::app_models::Service;
using discovery::app_models::UserContext;

constexpr int64_t kModules = 10'000;
constexpr size_t kValues = 10'000;  // the most that one condition takes

// `n` comma-separated texts that no module's field holds.
std::string Values(std::string_view prefix, size_t n) {
  std::string list;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) list += ',';
    list += prefix;
    list += std::to_string(i);
  }
  return list;
}

// The heaviest filters that pass: each column of text with "ne" and values it never equals, type
// and status with "eq" and their values among many others, both bounds of the creation date, and
// "ne" on the columns that hold no text.
std::string HeaviestPassingFilters() {
  std::string q;
  for (std::string_view column : {"version", "display_name", "front_url", "back_url", "name"}) {
    q += std::string(column) + "_ne=" + Values("x", kValues) + "&";
  }
  q += "type_eq=" + Values("t", kValues - 2) + ",core,plugin_sql&";
  q += "status_eq=" + Values("s", kValues - 1) + ",UP&";
  q += "create_date_ge=2000-01-01&create_date_le=2999-12-31&id_ne=1&update_date_ne=1";
  return q;
}

std::string FilterText(int64_t which) {
  switch (which) {
    case 0: {  // a condition of 349 000 values, as a 2 774-character `q` expanded to: refused
      std::string q = "name_eq=x";
      for (int i = 1; i < 349'000; ++i) q += ",x";
      return q;
    }
    case 1:  // one condition of the most values, one module matching
      return "name_eq=" + Values("x", kValues - 1) + ",module-5";
    case 2:
      return HeaviestPassingFilters();
    case 3:  // the creation date between two times of day, which every module passes
      return "create_date_ge=00:00:00&create_date_le=23:59:59";
    default: {  // as many conditions as fit, all after one that no module passes
      std::string q = "name_eq=none";
      for (int i = 0; q.size() < (size_t{1} << 20) - 16; ++i) q += fmt::format("&c{}_eq=", i);
      return q;
    }
  }
}

// 10 000 modules, each with a listener whose timer never fires: the executor is never run.
struct Registry {
  explicit Registry(std::string_view version = "1.0.0") {
    for (int64_t i = 0; i < kModules; ++i) {
      (void)registry->RegisterNow(ctx, Service{.version = std::string(version),
                                               .display_name = "Module " + std::to_string(i),
                                               .back_url = "http://127.0.0.1:" + std::to_string(i),
                                               .name = "module-" + std::to_string(i),
                                               .type = i % 2 ? "core" : "plugin_sql",
                                               .status = "UP",
                                               .heartbeat_interval = 3600});
    }
  }

  asio::io_context io;
  UserContext ctx{tools::Context()};
  std::unique_ptr<discovery::services_storage::Interface> store =
      discovery::repository::NewInMemoryServicesStorage();
  discovery::remote_service::FakeProbe probe;
  tools::testing::SilentLogger logger;
  std::unique_ptr<discovery::service_registry::Registry> registry =
      discovery::service_registry::NewService(store.get(), &probe,
                                              {.executor = io.get_executor(), .logger = &logger});
};

// A first page of 30 in name order, as a client lists: parse, then filter and page.
void BM_ListWithFilters(benchmark::State& state) {
  Registry filled;
  auto use_case = discovery::discovery_use_cases::NewUseCase(filled.registry.get());
  const std::string text = FilterText(state.range(0));
  int64_t total = -1;
  for (auto _ : state) {
    auto filters = query_filters::ParseFilters(text, "", query_filters::Encoding::kPlain);
    if (!filters) {
      total = -1;
      continue;
    }
    auto page = use_case->List(filled.ctx, {.limit = 30,
                                            .order_by = "name",
                                            .order_direction = "ASC",
                                            .filters = std::move(*filters)});
    total = page ? page->total : -1;
    benchmark::DoNotOptimize(page);
  }
  state.counters["filter_chars"] = double(text.size());
  state.counters["total"] = double(total);  // -1: refused
}
BENCHMARK(BM_ListWithFilters)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The versions of 10 000 modules that share one version of 4 KiB, searched for a text of 1 KiB
// that almost matches it everywhere.
void BM_ValuesWithLongSearchText(benchmark::State& state) {
  Registry filled(std::string(4 * 1024, 'a'));
  auto use_case = discovery::query_filters_use_cases::NewUseCase(filled.registry.get());
  const std::optional<std::string> text = std::string(1024, 'a') + "b";
  for (auto _ : state) {
    auto values = use_case->GetValues(filled.ctx, "version", text, {});
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_ValuesWithLongSearchText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
