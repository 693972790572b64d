// Throughput of the outbound client: GET requests from 64 concurrent coroutines against a local
// server with a fixed answer, over the keep-alive pool. items_per_second is requests/s.
//
// bench/remote_bench.sh starts nginx, measures it with wrk and runs this program against the
// same server (REMOTE_BENCH_URL), reporting the ratio. Arguments: the I/O threads the 64
// coroutines are spread over (one io_context each), and whether the service's layers (log line
// through a logger that discards it, client span and trace headers) are installed.
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tools/remote/remote.h"
#include "tools/tracing/tracing.h"

namespace {

using namespace tools;
namespace asio = boost::asio;

constexpr int kCoroutines = 64;
constexpr int kRequestsPerCoroutine = 16;

// Processor time of the whole process (all threads), in seconds: steadier than requests/s when
// other work shares the machine.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void ReportCpuPerRequest(benchmark::State& state, double cpu_seconds) {
  state.counters["cpu_us_per_request"] =
      cpu_seconds * 1e6 /
      static_cast<double>(state.iterations() * kCoroutines * kRequestsPerCoroutine);
}

class DiscardingLogger final : public logging::CtxLogger {
 public:
  bool Enabled(logging::Level) const override { return true; }
  void LogWithCtx(logging::Level, const Context&, std::string message) const override {
    benchmark::DoNotOptimize(message);
  }
};

void BM_ConcurrentGet(benchmark::State& state) {
  const char* url_env = std::getenv("REMOTE_BENCH_URL");
  if (url_env == nullptr) {
    state.SkipWithError("REMOTE_BENCH_URL is not set (bench/remote_bench.sh sets it)");
    return;
  }
  const std::string url = url_env;
  const int threads = static_cast<int>(state.range(0));
  static DiscardingLogger logger;
  std::vector<remote::Option> options;
  if (state.range(1) != 0) {
    options.push_back(remote::WithLogger({.logger = &logger,
                                          .formatter = remote::FormatOutgoingRequest,
                                          .skip_paths = {.all_statuses = {"/metrics"}}}));
    options.push_back(remote::WithTraceInjection());
  }
  auto service = remote::NewHTTPClientService(std::move(options));
  const remote::Client& client = service->GetClient();
  auto run = tracing::GetTracer("bench").Start(Context(), "Run");

  // One io_context per thread, kept across iterations so that the pools stay warm.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < threads; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  std::atomic<int64_t> failures = 0;

  auto batch = [&] {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        asio::io_context& io = *ios[t];
        for (int c = t; c < kCoroutines; c += threads) {
          asio::co_spawn(
              io,
              [&]() -> remote::Task<void> {
                for (int k = 0; k < kRequestsPerCoroutine; ++k) {
                  auto answer = co_await client.Get(run.context, url);
                  if (!answer || answer->status_code != 200) ++failures;
                }
              },
              asio::detached);
        }
        io.restart();
        io.run();
      });
    }
    for (auto& worker : workers) worker.join();
  };

  batch();  // opens the connections
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) batch();
  ReportCpuPerRequest(state, ProcessCpuSeconds() - cpu_start);
  state.SetItemsProcessed(state.iterations() * kCoroutines * kRequestsPerCoroutine);
  if (failures > 0) state.SkipWithError("some requests failed");
  run.span->End();
}
BENCHMARK(BM_ConcurrentGet)
    ->ArgNames({"threads", "layers"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same load driven by libcurl alone (its own poll loop, 64 transfers, no Asio, no
// coroutines), for scale: how much of a request's cost is curl's.
void BM_CurlMultiAlone(benchmark::State& state) {
  const char* url = std::getenv("REMOTE_BENCH_URL");
  if (url == nullptr) {
    state.SkipWithError("REMOTE_BENCH_URL is not set (bench/remote_bench.sh sets it)");
    return;
  }
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 100L);
  auto discard = +[](char*, size_t size, size_t count, void*) { return size * count; };
  std::vector<CURL*> handles(kCoroutines);
  for (CURL*& easy : handles) {
    easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  }
  int64_t failures = 0;
  auto batch = [&] {
    std::vector<int> left(kCoroutines, kRequestsPerCoroutine);
    for (CURL* easy : handles) curl_multi_add_handle(multi, easy);
    int running = kCoroutines;
    while (running > 0) {
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        if (message->data.result != CURLE_OK) ++failures;
        curl_multi_remove_handle(multi, easy);
        size_t index = std::find(handles.begin(), handles.end(), easy) - handles.begin();
        if (--left[index] > 0) {
          curl_multi_add_handle(multi, easy);
          ++running;
        }
      }
      if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
  };
  batch();
  const double cpu_start = ProcessCpuSeconds();
  for (auto _ : state) batch();
  ReportCpuPerRequest(state, ProcessCpuSeconds() - cpu_start);
  state.SetItemsProcessed(state.iterations() * kCoroutines * kRequestsPerCoroutine);
  if (failures > 0) state.SkipWithError("some requests failed");
  for (CURL* easy : handles) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
}
BENCHMARK(BM_CurlMultiAlone)->UseRealTime()->Unit(benchmark::kMillisecond);

// One caller at a time: the round trip of a single exchange over a kept-alive connection.
void BM_SequentialGet(benchmark::State& state) {
  const char* url = std::getenv("REMOTE_BENCH_URL");
  if (url == nullptr) {
    state.SkipWithError("REMOTE_BENCH_URL is not set (bench/remote_bench.sh sets it)");
    return;
  }
  auto service = remote::NewHTTPClientService();
  asio::io_context io(1);
  bool failed = false;
  auto one = [&] {
    asio::co_spawn(
        io,
        [&]() -> remote::Task<void> {
          auto answer = co_await service->GetClient().Get(Context(), url);
          failed = failed || !answer || answer->status_code != 200;
        },
        asio::detached);
    io.restart();
    io.run();
  };
  one();
  for (auto _ : state) one();
  if (failed) state.SkipWithError("some requests failed");
}
BENCHMARK(BM_SequentialGet)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
