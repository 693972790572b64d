// HTTP metrics and statistics, measured where they cost:
// - the four metrics layers per request (with the trace exemplar), from one and two threads on
//   the same series, against the same chain without them;
// - a scrape of /metrics_v2 holding 50 route series (target: under 2 ms), handler only and over a
//   keep-alive connection to a real server;
// - a statistics pass over 5 000 modules served by one nginx with a fixed answer (target: inside
//   the 5 s period). nginx is started by the benchmark on a free loopback port.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "src/api/http/runtime_metrics.h"
#include "src/remote_service/remote_service.h"
#include "src/repository/in_memory_storage.h"
#include "src/statistics/statistics.h"
#include "tools/http/middleware/metrics.h"
#include "tools/http/router/router.h"
#include "tools/http/server/server.h"
#include "tools/remote/remote.h"
#include "tools/testing/http_client.h"
#include "tools/testing/silent_logger.h"
#include "tools/tracing/tracing.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace http = tools::http;
namespace http_middleware = tools::http_middleware;

constexpr std::string_view kOpenMetrics = "application/openmetrics-text; version=1.0.0";
constexpr std::string_view kHealthBody = R"({"version":"1.11.3","success":1})";

http::Task<> Health(http::Request&, http::Response& response) {
  response.headers.Set("Content-Type", "application/json; charset=utf-8");
  response.body = kHealthBody;
  co_return;
}

http_middleware::MetricsFactory ServiceFactory() {
  return http_middleware::NewMetricsFactory({
      http_middleware::WithTraceIDExemplar(tools::tracing::TraceIdHexOf),
      http_middleware::WithServiceName("discovery"),
      http_middleware::WithCollector(discovery::http_api::NewRuntimeCollector()),
  });
}

struct Chains {
  http::Handler plain = http::Chain({}, Health);
  http_middleware::MetricsFactory factory = ServiceFactory();
  http::Handler measured = http::Chain({factory.RequestSize(), factory.RequestDuration(),
                                        factory.ResponseSize(), factory.RequestsTotal()},
                                       Health);
};

// Shared by the threads of a run, so that two threads record into the same series.
Chains& SharedChains() {
  static Chains chains;
  return chains;
}

// A request as the server hands it over, inside a traced scope.
http::Request HealthRequest(std::string route = "/api/health-check") {
  http::Request request;
  request.method = "GET";
  request.target = route;
  request.path = route;
  request.route = std::move(route);
  request.headers.Add("Host", "127.0.0.1:6011");
  request.headers.Add("User-Agent", "wrk");
  request.headers.Add("Accept", "*/*");
  request.context =
      tools::tracing::GetTracer("bench").Start(tools::context::Background(), "r").context;
  return request;
}

// Arg 0: the chain without the layers; 1: with the four layers.
void BM_FourLayersPerRequest(benchmark::State& state) {
  const http::Handler& chain = state.range(0) == 0 ? SharedChains().plain : SharedChains().measured;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        http::Request request = HealthRequest();
        for (auto _ : state) {
          http::Response response;
          co_await chain(request, response);
          benchmark::DoNotOptimize(response);
        }
      },
      asio::detached);
  io.run();
}
BENCHMARK(BM_FourLayersPerRequest)->Arg(0)->Arg(1)->Threads(1)->Threads(2)->UseRealTime();

// A factory whose layers have seen 50 routes; the scrape also gathers the process and runtime
// collectors and the handler's error counter, as /metrics_v2 does.
struct FiftyRoutes {
  FiftyRoutes() {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int route = 0; route < 50; ++route) {
            http::Request request = HealthRequest(fmt::format("/api/v1/route{}/:name", route));
            http::Response response;
            co_await measured(request, response);
          }
        },
        asio::detached);
    io.run();
  }
  http_middleware::MetricsFactory factory = ServiceFactory();
  std::vector<http::Middleware> layers = {factory.RequestSize(), factory.RequestDuration(),
                                          factory.ResponseSize(), factory.RequestsTotal()};
  http::Handler measured = http::Chain(layers, Health);
  http::Handler metrics = factory.Metrics();
};

// Arg 0: text 0.0.4; 1: OpenMetrics; 2: OpenMetrics, gzip.
void BM_ScrapeFiftyRoutesHandler(benchmark::State& state) {
  FiftyRoutes routes;
  http::Request scrape;
  scrape.method = "GET";
  if (state.range(0) >= 1) scrape.headers.Add("Accept", std::string(kOpenMetrics));
  if (state.range(0) == 2) scrape.headers.Add("Accept-Encoding", "gzip");
  asio::io_context io;
  size_t bytes = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          http::Response response;
          co_await routes.metrics(scrape, response);
          bytes = response.body.size();
        }
      },
      asio::detached);
  io.run();
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScrapeFiftyRoutesHandler)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The same scrape through a real server, the four layers and a keep-alive connection.
void BM_ScrapeFiftyRoutesOverHttp(benchmark::State& state) {
  FiftyRoutes routes;
  tools::http_router::Router router;
  for (const http::Middleware& layer : routes.layers) router.Use(layer);
  router.GET("/metrics_v2", routes.metrics);
  auto server =
      tools::http_server::NewServer(router.Handler(), {.address = "127.0.0.1:0", .threads = 1});
  if (!server->Listen()) {
    state.SkipWithError("listen failed");
    return;
  }
  auto serving = std::async(std::launch::async, [&] { return server->Serve({}); });
  auto connection = tools::testing::HttpConnection::Dial(server->ListenAddress());
  const std::string request =
      fmt::format("GET /metrics_v2 HTTP/1.1\r\nHost: x\r\nAccept: {}\r\n\r\n", kOpenMetrics);
  for (auto _ : state) {
    if (!connection || !connection->Send(request)) {
      state.SkipWithError("send failed");
      break;
    }
    auto reply = connection->Read();
    if (!reply || reply->status != 200) {
      state.SkipWithError("scrape failed");
      break;
    }
  }
  (void)server->Shutdown({});
  serving.wait();
}
BENCHMARK(BM_ScrapeFiftyRoutesOverHttp)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- Statistics pass ----

class Nginx {
 public:
  Nginx() {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("stats-bench-nginx-{}", ::getpid());
    std::filesystem::create_directories(dir_);
    port_ = tools::testing::FreePort();
    std::ofstream(dir_ / "nginx.conf") << fmt::format(R"(worker_processes 1;
daemon off;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{1};
    default_type application/json;
    location / {{ return 200 '{{"cpu":1.5,"memory":2.5}}'; }}
  }}
}}
)",
                                                      dir_.string(), port_);
    std::string conf = (dir_ / "nginx.conf").string(), prefix = dir_.string();
    const char* argv[] = {"nginx", "-c", conf.c_str(), "-p", prefix.c_str(), nullptr};
    if (::posix_spawnp(&pid_, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 500 && !tools::testing::HttpConnection::Dial(Address()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool Running() const { return pid_ > 0; }
  std::string Address() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  std::filesystem::path dir_;
  unsigned port_ = 0;
  pid_t pid_ = -1;
};

// One pass over `state.range(0)` modules that all answer; passes share one event loop, so later
// passes reuse the keep-alive connections as the service's background loop does.
void BM_StatisticsPass(benchmark::State& state) {
  Nginx nginx;
  if (!nginx.Running()) {
    state.SkipWithError("nginx did not start (scripts/setup installs it)");
    return;
  }
  tools::testing::SilentLogger quiet;
  auto store = discovery::repository::NewInMemoryServicesStorage();
  for (int64_t i = 0; i < state.range(0); ++i) {
    store->Upsert(discovery::app_models::UserContext{tools::context::Background()},
                  {.back_url = "http://" + nginx.Address(),
                   .name = fmt::format("module-{}", i),
                   .type = "core",
                   .status = "UP"});
  }
  auto probe = discovery::remote_service::NewClient(tools::remote::NewHTTPClientService());
  auto registry = discovery::statistics::NewRegistry();
  auto collector =
      discovery::statistics::NewService(registry, store.get(), probe.get(), {.logger = &quiet});
  asio::io_context io;
  auto pass = [&] {
    asio::co_spawn(io, collector->DoServicesStats(tools::context::Background()), asio::detached);
    io.run();
    io.restart();
  };
  pass();  // the first pass opens the connections and makes the gauges
  for (auto _ : state) pass();

  // Every module answered: the sum holds all of them.
  auto families = registry->Gather();
  double total = -1;
  for (const auto& family : families ? *families : std::vector<tools::metrics::MetricFamily>{}) {
    for (const auto& series : family.series) {
      if (family.name == "cpu_usage" && series.labels[0].value == "total") total = series.value;
    }
  }
  if (total != 1.5 * static_cast<double>(state.range(0))) {
    state.SkipWithError(fmt::format("total cpu {}: some queries failed", total).c_str());
  }
}
BENCHMARK(BM_StatisticsPass)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
