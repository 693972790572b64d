// The registry's JSON answers: a list page of 30 modules and a module's timestamp, each written
// by the service and, for comparison, the way it wrote them before (an ordered_json document
// dumped to text, timestamps by localtime_r and libfmt). Timestamps all in one hour (modules
// registered together) or spread over ten years (nearly every one in an hour not seen before).
// Run with TZ set to a zone with daylight time, e.g. TZ=Europe/Berlin.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "src/api/http/discovery_api/discovery_api.h"
#include "src/api/http/discovery_api/discovery_api_testing.h"
#include "src/app_models/models_testing.h"

namespace {

using discovery::app_models::Service;
using discovery::app_models::Time;

constexpr int64_t kPage = 30;
constexpr int64_t kTotal = 10'000;
constexpr int64_t kTenYears = int64_t{10} * 365 * 86400;

// A time in the hour from 2024-06-01T10:00Z (spread 0) or in the ten years before it.
Time TimeOf(int64_t i, bool spread) {
  const int64_t base = 1'717'236'000;
  const int64_t seconds = spread ? base - (i * 7'919'993'311) % kTenYears : base + i * 97 % 3600;
  return Time(std::chrono::seconds(seconds) +
              std::chrono::nanoseconds(i * 123'457'000 % 1'000'000'000));
}

std::vector<Service> Page(bool spread) {
  std::vector<Service> page;
  for (int64_t i = 0; i < kPage; ++i) {
    const std::string n = std::to_string(1000 + i);
    page.push_back({.id = static_cast<uint64_t>(i * 331 + 1),
                    .create_date = TimeOf(2 * i, spread),
                    .update_date = TimeOf(2 * i + 1, spread),
                    .version = "1.4." + std::to_string(i % 7),
                    .display_name = "Module " + n,
                    .front_url = i % 3 ? "" : "http://front.local/m" + n,
                    .back_url = "http://10.0.0." + std::to_string(i) + ":6001",
                    .name = "module-" + n,
                    .type = i % 2 ? "core" : "plugin_sql",
                    .status = i % 5 ? "UP" : "UNKNOWN"});
  }
  return page;
}

// Args: 0 timestamps in one hour, 1 spread over ten years.
void BM_ListPageWritten(benchmark::State& state) {
  const std::vector<Service> page = Page(state.range(0) != 0);
  for (auto _ : state) {
    std::string body;
    body.reserve(page.size() * 320);  // about what the handler reserves for such a page
    discovery::discovery_api::AppendResponseList(body, page, kTotal);
    benchmark::DoNotOptimize(body.data());
  }
}

void BM_ListPageByDocument(benchmark::State& state) {
  const std::vector<Service> page = Page(state.range(0) != 0);
  for (auto _ : state) {
    std::string body = discovery::discovery_api::DocumentListText(
        page, kTotal, discovery::app_models::Rfc3339ByLocaltime);
    benchmark::DoNotOptimize(body.data());
  }
}

void BM_Rfc3339(benchmark::State& state) {
  const bool spread = state.range(0) != 0;
  int64_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(discovery::app_models::Rfc3339(TimeOf(i++, spread)));
}

void BM_Rfc3339ByLocaltime(benchmark::State& state) {
  const bool spread = state.range(0) != 0;
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(discovery::app_models::Rfc3339ByLocaltime(TimeOf(i++, spread)));
  }
}

BENCHMARK(BM_ListPageWritten)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListPageByDocument)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rfc3339)->Arg(0)->Arg(1)->Threads(1)->Threads(2);
BENCHMARK(BM_Rfc3339ByLocaltime)->Arg(0)->Arg(1)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
