// Metrics: what every HTTP request pays (a labelled counter increment and a histogram observation,
// each with a trace exemplar, from one and two threads on the same series; the child look-up by
// label values), what one scrape of 50 routes costs (Gather and encode) and what one scrape of
// the statistics registry costs with 50 000 modules (as GET /metrics answers it, plain and gzip).
#include <benchmark/benchmark.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "src/remote_service/remote_service_testing.h"
#include "src/repository/in_memory_storage.h"
#include "src/statistics/statistics.h"
#include "tools/metrics/exposition.h"
#include "tools/metrics/metrics.h"
#include "tools/testing/silent_logger.h"

namespace {

namespace metrics = tools::metrics;

// Built once, before any benchmark runs, so no timed loop pays for making the exemplar's label
// set.
const metrics::Labels kTrace = {{"traceID", "0af7651916cd43dd8448eb211c80319c"}};
constexpr std::string_view kRoute = "/api/v1/discovery/:name";

// Shared by the threads of a multi-threaded run.
metrics::CounterVec& Requests() {
  // The local static is initialised once even when two threads arrive together, so both get the
  // same vector. It belongs to no registry, and its series live on from one run to the next.
  static auto requests = metrics::NewCounterVec({.name = "http_requests_total", .help = "h"},
                                                {"method", "code", "path"});
  return *requests;
}

metrics::HistogramVec& Durations() {
  static auto durations =
      metrics::NewHistogramVec({.name = "http_request_duration_seconds",
                                .help = "h",
                                .buckets = metrics::ExponentialBuckets(0.1, 1.5, 5)},
                               {"method", "code", "path"});
  return *durations;
}

void BM_CounterInc(benchmark::State& state) {
  // The child is resolved before the timed loop, so an iteration costs one increment. With two
  // threads both hold a reference to the same child, which makes the second run a measure of
  // contention. Label values go in the order the names were declared: method, code, path.
  metrics::Counter& counter = Requests().WithLabelValues({"get", "200", kRoute});
  for (auto _ : state) counter.Inc();
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(2);

void BM_CounterIncWithExemplar(benchmark::State& state) {
  metrics::Counter& counter = Requests().WithLabelValues({"get", "200", kRoute});
  for (auto _ : state) counter.IncWithExemplar(kTrace);
}
BENCHMARK(BM_CounterIncWithExemplar)->Threads(1)->Threads(2);

void BM_HistogramObserveWithExemplar(benchmark::State& state) {
  metrics::Histogram& histogram = Durations().WithLabelValues({"get", "200", kRoute});
  double value = 0;
  for (auto _ : state) {
    histogram.ObserveWithExemplar(value, kTrace);
    // Sweeps from 0 to just past 1 in steps of 0.01 and then starts again, so the observations are
    // spread over the buckets and the search for a bucket is not timed on a single value.
    value = value > 1 ? 0 : value + 0.01;
  }
}
BENCHMARK(BM_HistogramObserveWithExemplar)->Threads(1)->Threads(2);

// What a layer pays when it does not keep the child: the look-up under the shared lock.
void BM_LookupThenIncWithExemplar(benchmark::State& state) {
  // The strings are made outside the loop, which leaves the look-up and the increment as the timed
  // work.
  std::string method = "get", code = "200", path(kRoute);
  for (auto _ : state) Requests().WithLabelValues({method, code, path}).IncWithExemplar(kTrace);
}
BENCHMARK(BM_LookupThenIncWithExemplar)->Threads(1)->Threads(2);

// The service's four HTTP metrics over 50 routes, plus the process figures; arg 0 text, 1
// OpenMetrics.
void BM_ScrapeFiftyRoutes(benchmark::State& state) {
  // A registry local to the call: the library may call this function several times while it
  // settles the iteration count, and each call must start from the same 50 routes.
  auto registry = std::make_shared<metrics::Registry>();
  // Collectors are registered through this wrapper, which carries the service label, while the
  // loop gathers from the registry beneath it.
  auto service = metrics::WrapRegistererWith({{"service", "discovery"}}, registry);
  std::vector<std::string> labels = {"method", "code", "path"};
  auto requests = metrics::NewCounterVec({.name = "http_requests_total", .help = "h"}, labels);
  auto durations = metrics::NewHistogramVec({.name = "http_request_duration_seconds",
                                             .help = "h",
                                             .buckets = metrics::ExponentialBuckets(0.1, 1.5, 5)},
                                            labels);
  auto request_sizes =
      metrics::NewSummaryVec({.name = "http_request_size_bytes", .help = "h"}, labels);
  auto response_sizes =
      metrics::NewSummaryVec({.name = "http_response_size_bytes", .help = "h"}, labels);
  // The element type is spelled out because the four pointers have different types, from which a
  // plain braced list could not be deduced.
  for (std::shared_ptr<metrics::Collector> c :
       std::initializer_list<std::shared_ptr<metrics::Collector>>{requests, durations,
                                                                  request_sizes, response_sizes}) {
    // SkipWithError does not leave the function: the set-up below still runs, but the timed loop
    // then ends without an iteration.
    if (!service->Register(c)) state.SkipWithError("register failed");
  }
  // Each path adds one child to each of the four vectors, 200 in all. The durations run from 0 for
  // route 0 to 0.49 for route 49, so the histograms do not all fill the same bucket.
  for (int route = 0; route < 50; ++route) {
    std::string path = "/api/v1/route/" + std::to_string(route);
    requests->WithLabelValues({"get", "200", path}).IncWithExemplar(kTrace);
    durations->WithLabelValues({"get", "200", path}).ObserveWithExemplar(0.01 * route, kTrace);
    request_sizes->WithLabelValues({"get", "200", path}).Observe(120);
    response_sizes->WithLabelValues({"get", "200", path}).Observe(2048);
  }
  auto format = state.range(0) == 0 ? metrics::Format::kText : metrics::Format::kOpenMetrics;
  // Summed over all iterations, since SetBytesProcessed expects the total for the run and not the
  // size of one body.
  size_t bytes = 0;
  for (auto _ : state) {
    auto families = registry->Gather();
    std::string body = metrics::Encode(*families, format);
    bytes += body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ScrapeFiftyRoutes)->Arg(0)->Arg(1);

// Arg 0: modules; arg 1: 0 plain text, 1 gzip.
void BM_ScrapeStatistics(benchmark::State& state) {
  tools::testing::SilentLogger logger;
  auto store = discovery::repository::NewInMemoryServicesStorage();
  discovery::app_models::UserContext ctx{tools::Context()};
  for (int64_t i = 0; i < state.range(0); ++i) {
    store->Upsert(ctx, {.back_url = "http://127.0.0.1:9",
                        .name = "module-" + std::to_string(i),
                        .type = "core",
                        .status = "UP"});
  }
  // The collector receives the store, the probe and the logger as raw pointers. All three are
  // declared before it and so are destroyed after it.
  discovery::remote_service::FakeProbe probe;  // every module answers
  auto registry = discovery::statistics::NewRegistry();
  auto collector =
      discovery::statistics::NewService(registry, store.get(), &probe, {.logger = &logger});
  // One statistics pass, outside the timing. run() returns once the coroutine has finished, so the
  // registry is filled before the first scrape and does not change during the loop.
  boost::asio::io_context io;
  boost::asio::co_spawn(io, collector->DoServicesStats(tools::Context()), boost::asio::detached);
  io.run();
  std::string_view encoding = state.range(1) == 0 ? "" : "gzip";
  size_t bytes = 0;
  for (auto _ : state) {
    auto answer = metrics::Expose(*registry, "", encoding);
    if (!answer) state.SkipWithError("scrape failed");
    bytes += answer->body.size();
    benchmark::DoNotOptimize(answer);
  }
  // Counts the bodies as Expose returned them, so the plain and gzip byte rates rest on different
  // amounts of data; compare the times instead.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ScrapeStatistics)->Args({50'000, 0})->Args({50'000, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
