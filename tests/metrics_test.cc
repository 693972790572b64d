// The running binary's two metrics endpoints: what they hold right after start, module statistics
// from modules that answer over HTTP, and a real Prometheus server scraping both, with the
// request's trace as exemplar.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/support/registration.h"
#include "tests/support/service.h"
#include "tools/testing/fake_module.h"
#include "tools/testing/http_client.h"
#include "tools/testing/promtool.h"

namespace discovery::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using tools::testing::Fetch;

constexpr std::string_view kTraceId = "4bf92f3577b34da6a3ce929d0e0e4736";

std::string Get(const Service& service, std::string_view target) {
  auto reply = Fetch(service.address(), "GET", target);
  EXPECT_TRUE(reply) << target;
  if (!reply) return "";
  EXPECT_EQ(reply->status, 200u) << target << ": " << reply->body;
  return reply->body;
}

// The value of the sample written exactly as `series` in a text scrape.
std::optional<double> Sample(const std::string& text, const std::string& series) {
  auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + series.size() + 2));
}

// Polls `condition` every 50 ms until it holds or `timeout` passes: the service's passes and the
// scraper's scrapes run on their own clocks.
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds timeout) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    if (condition()) return true;
  }
  return condition();
}

void RegisterModule(const Service& service, const std::string& name, const std::string& back_url,
                    const std::string& token = "", const nlohmann::json& labels = nullptr) {
  nlohmann::json body = RegistrationBody(name, back_url);
  if (!labels.is_null()) body["labels"] = labels;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  auto reply = Fetch(service.address(), "POST", "/api/module/v1/discovery", headers, body.dump());
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200u) << reply->body;
}

TEST(Metrics, RightAfterStartBothEndpointsHoldTheirFixedSeriesOnly) {
  Service service;
  ASSERT_TRUE(service.Ready());

  std::string http = Get(service, "/metrics_v2");
  for (std::string_view name :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
        "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
        "process_resident_memory_bytes", "process_start_time_seconds", "process_threads",
        "tcmalloc_allocated_bytes", "tcmalloc_heap_size_bytes"}) {
    EXPECT_THAT(http, HasSubstr(fmt::format("\n{}{{service=\"discovery\"}} ", name))) << name;
  }
  EXPECT_EQ(
      Sample(http, R"(promhttp_metric_handler_errors_total{cause="encoding",service="discovery"})"),
      0);
  EXPECT_EQ(
      Sample(http,
             R"(promhttp_metric_handler_errors_total{cause="gathering",service="discovery"})"),
      0);
  EXPECT_THAT(http, Not(HasSubstr("http_request")));
  EXPECT_EQ(tools::testing::PromtoolCheck(http), "0: ");

  std::string statistics = Get(service, "/metrics");
  for (std::string_view series :
       {R"(cpu_usage{service="discovery"})", R"(cpu_usage{service="total"})",
        R"(memory_usage{service="discovery"})", R"(memory_usage{service="total"})",
        R"(ws_num_of_connections{service="gateway"})", R"(request_time_average{service="gateway"})",
        R"(request_count{service="gateway",status="success"})",
        R"(request_count{service="gateway",status="failed"})",
        R"(request_count{service="gateway",status="total"})"}) {
    EXPECT_EQ(Sample(statistics, std::string(series)), 0) << series;
  }
  // The gateway's request counts keep the name that dashboards know, which the linter frowns on.
  EXPECT_EQ(tools::testing::PromtoolCheck(statistics),
            "3: request_count non-histogram and non-summary metrics should not have \"_count\" "
            "suffix\n");
  // The first scrape is counted once it has been answered.
  EXPECT_THAT(
      Get(service, "/metrics_v2"),
      HasSubstr(
          R"(http_requests_total{code="200",method="get",path="/metrics",service="discovery"} 1)"));
}

TEST(Metrics, EachPassPublishesTheFiguresOfTheModulesThatAnswer) {
  Service service({kStatisticsEverySecond});
  ASSERT_TRUE(service.Ready());
  tools::testing::FakeModule files;
  files.SetStatistics(R"({"cpu": 12.5, "memory": 30, "other": "ignored"})");
  RegisterModule(service, "files", files.BackUrl());
  tools::testing::RefusedPort silent;
  RegisterModule(service, "silent", "http://" + silent.Address());

  std::string text;
  ASSERT_TRUE(Eventually(
      [&] {
        text = Get(service, "/metrics");
        return Sample(text, R"(cpu_usage{service="files"})") == 12.5;
      },
      20s))
      << text;
  EXPECT_EQ(Sample(text, R"(memory_usage{service="files"})"), 30);
  // The silent module got its gauges, which stay 0, and is left out of the sums.
  EXPECT_EQ(Sample(text, R"(cpu_usage{service="silent"})"), 0);
  auto self = Sample(text, R"(memory_usage{service="discovery"})");
  ASSERT_TRUE(self);
  EXPECT_GT(*self, 0);
  EXPECT_DOUBLE_EQ(*Sample(text, R"(memory_usage{service="total"})"), *self + 30);
  EXPECT_THAT(service.Log(), HasSubstr("DoStatsDefault failed for service silent: "));
}

// A real Prometheus server (Debian's) on a free loopback port, with the configuration file
// `config` and its data under `tsdb`.
class PrometheusServer {
 public:
  PrometheusServer(const std::filesystem::path& config, const std::filesystem::path& tsdb,
                   std::vector<std::string> flags = {})
      : process_({.args = Args(config, tsdb, std::move(flags)), .binary = "/usr/bin/prometheus"}) {
    // Its web server logs the address it got: msg="Listening on" address=127.0.0.1:<port>.
    constexpr std::string_view kListening = "msg=\"Listening on\" address=";
    if (!process_.WaitForOutput(std::string(kListening), 30s)) return;
    const std::string log = process_.Stderr();
    const std::size_t at = log.find(kListening) + kListening.size();
    address_ = log.substr(at, log.find_first_of(" \n", at) - at);
  }

  bool Ready() const { return !address_.empty(); }
  std::string Stderr() const { return process_.Stderr(); }
  // The JSON answer of its HTTP API to GET `target`; null unless it answers 200.
  nlohmann::json Query(const std::string& target) const {
    auto reply = Fetch(address_, "GET", target);
    if (!reply || reply->status != 200) return nullptr;
    return nlohmann::json::parse(reply->body, nullptr, false);
  }

 private:
  static std::vector<std::string> Args(const std::filesystem::path& config,
                                       const std::filesystem::path& tsdb,
                                       std::vector<std::string> flags) {
    flags.insert(flags.begin(),
                 {"--config.file=" + config.string(), "--storage.tsdb.path=" + tsdb.string(),
                  "--web.listen-address=127.0.0.1:0"});
    return flags;
  }

  Process process_;
  std::string address_;
};

// Prometheus itself parses both scrapes (OpenMetrics for /metrics_v2: it asks for it first),
// keeps the exemplars of the HTTP metrics, and finds the registered modules as scrape targets
// through /prometheus_targets; with access control on (the parameter), it sends a token that
// may read every module from a credentials file.
class PrometheusScrape : public ::testing::TestWithParam<bool> {};

TEST_P(PrometheusScrape, BothEndpointsAndKeepsTheRequestsTraceAsExemplar) {
  if (!tools::testing::OnPath("prometheus")) GTEST_SKIP() << "prometheus is not installed";
  const bool auth = GetParam();
  // Prometheus' token reads every module; the test registers its module with a second one.
  // The digests are what sha256sum prints for "scraper-3c9e" and "registrar-81d2".
  constexpr std::string_view kScraper = "scraper-3c9e";
  constexpr std::string_view kRegistrar = "registrar-81d2";
  const auto files =
      std::filesystem::temp_directory_path() / fmt::format("discovery-metrics-auth-{}", ::getpid());
  std::filesystem::create_directories(files);
  std::ofstream(files / "tokens.json") << R"({"tokens": [
    {"id": 9, "name": "prometheus", "rules": [{"prefix": "", "access": "read"}],
     "sha256": "48fb095c4979c567bd2e604334b0062ea43ff9562dfd4d0ea9ba74401a5de0c4"},
    {"id": 10, "name": "registrar", "rules": [{"prefix": "", "access": "write"}],
     "sha256": "3c5278d9c59cee2e5357ac1e2c05c583672aedec4bf29dff8cb519b34f69b4bf"}]})";
  std::ofstream(files / "token") << kScraper << "\n";
  Env env;
  if (auth) {
    env = {{"KELVAROSTA_DISCOVERY_AUTH_ENABLED", "true"},
           {"KELVAROSTA_DISCOVERY_AUTH_TOKENS_FILE", (files / "tokens.json").string()}};
  }
  Service service(env);
  ASSERT_TRUE(service.Ready());
  tools::testing::FakeModule module;
  RegisterModule(service, "files", module.BackUrl(), auth ? std::string(kRegistrar) : "");
  const std::string module_address = module.BackUrl().substr(std::string("http://").size());
  auto traced = Fetch(service.address(), "GET", "/api/health-check",
                      {{"traceparent", std::string(kTraceparent)}});
  ASSERT_TRUE(traced);

  auto config = service.dir() / "prometheus.yml";
  // The service's own jobs and the target list send the token; the modules are scraped as
  // they are. The target list names the type: Prometheus 2.42 sends the bare credentials there
  // without it.
  auto credentials = [&](int indent) {
    return auth ? fmt::format("\n{:{}}authorization: {{type: Bearer, credentials_file: {}}}", "",
                              indent, (files / "token").string())
                : std::string();
  };
  std::ofstream(config) << fmt::format(R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: http
    metrics_path: /metrics_v2
    static_configs: [{{targets: ["{0}"]}}]{1}
  - job_name: statistics
    metrics_path: /metrics
    static_configs: [{{targets: ["{0}"]}}]{1}
  - job_name: modules
    http_sd_configs:
      - url: "http://{0}/prometheus_targets"
        refresh_interval: 1s{2}
)",
                                       service.address(), credentials(4), credentials(8));
  PrometheusServer prometheus(config, service.dir() / "tsdb",
                              {"--enable-feature=exemplar-storage"});
  ASSERT_TRUE(prometheus.Ready()) << prometheus.Stderr();
  auto query = [&](const std::string& target) { return prometheus.Query(target); };

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (std::string_view metric : {"http_requests_total", "http_request_duration_seconds_bucket"}) {
    std::string target = fmt::format("/api/v1/query_exemplars?query={}&start={}&end={}", metric,
                                     now - 3600, now + 3600);
    nlohmann::json answer;
    EXPECT_TRUE(Eventually(
        [&] {
          answer = query(target);
          return answer.is_object() && answer.dump().find(kTraceId) != std::string::npos;
        },
        30s))
        << metric << ": " << answer.dump() << prometheus.Stderr();
  }

  nlohmann::json up;
  EXPECT_TRUE(Eventually(
      [&] {
        up = query("/api/v1/query?query=up%7Bjob%3D~%22http%7Cstatistics%22%7D");
        if (!up.is_object() || up["data"]["result"].size() != 2) return false;
        for (const auto& series : up["data"]["result"]) {
          if (series["value"][1] != "1") return false;
        }
        return true;
      },
      30s))
      << up.dump();
  auto total = query("/api/v1/query?query=cpu_usage%7Bservice%3D%22total%22%7D");
  ASSERT_TRUE(total.is_object());
  EXPECT_EQ(total["data"]["result"].size(), 1u) << total.dump();

  nlohmann::json targets;
  EXPECT_TRUE(Eventually(
      [&] {
        // Every discovered target has an "up" series, whatever its scrapes give.
        targets = query("/api/v1/query?query=up%7Bjob%3D%22modules%22%7D");
        if (!targets.is_object()) return false;
        for (const auto& series : targets["data"]["result"]) {
          if (series["metric"]["instance"] == module_address) return true;
        }
        return false;
      },
      30s))
      << targets.dump() << prometheus.Stderr() << service.Log();
  std::filesystem::remove_all(files);
}

// Prometheus finds the modules through /api/v1/prometheus/targets, one target group each, and
// its relabelling reads their fields and labels: the module's label "team" becomes the target's
// label "team", its name the label "module".
TEST(PrometheusTargets, DiscoveredWithTheModulesLabels) {
  if (!tools::testing::OnPath("prometheus")) GTEST_SKIP() << "prometheus is not installed";
  Service service;
  ASSERT_TRUE(service.Ready());
  tools::testing::FakeModule module;
  RegisterModule(service, "files", module.BackUrl(), "", {{"team", "billing"}, {"tier", "gold"}});
  const std::string module_address = module.BackUrl().substr(std::string("http://").size());

  auto config = service.dir() / "prometheus.yml";
  std::ofstream(config) << fmt::format(R"(global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: modules
    http_sd_configs:
      - url: "http://{}/api/v1/prometheus/targets"
        refresh_interval: 1s
    relabel_configs:
      - source_labels: [__meta_discovery_label_team]
        target_label: team
      - source_labels: [__meta_discovery_name]
        target_label: module
)",
                                       service.address());
  PrometheusServer prometheus(config, service.dir() / "tsdb");
  ASSERT_TRUE(prometheus.Ready()) << prometheus.Stderr();

  // The module's target, and the service's own, which has no labels of its own.
  nlohmann::json files, own, answer;
  EXPECT_TRUE(Eventually(
      [&] {
        answer = prometheus.Query("/api/v1/targets?state=active");
        if (!answer.is_object()) return false;
        for (const auto& target : answer["data"]["activeTargets"]) {
          if (target["labels"]["instance"] == module_address) files = target;
          if (target["labels"]["module"] == "discovery") own = target;
        }
        return files.is_object() && own.is_object();
      },
      30s))
      << answer.dump() << prometheus.Stderr();
  EXPECT_EQ(files["labels"]["team"], "billing") << files.dump();
  EXPECT_EQ(files["labels"]["module"], "files") << files.dump();
  EXPECT_FALSE(files["labels"].contains("tier")) << files.dump();
  EXPECT_EQ(files["discoveredLabels"]["__meta_discovery_label_tier"], "gold") << files.dump();
  EXPECT_EQ(files["discoveredLabels"]["__meta_discovery_type"], "core") << files.dump();
  EXPECT_EQ(files["discoveredLabels"]["__meta_discovery_version"], "1.0.0") << files.dump();
  EXPECT_EQ(files["discoveredLabels"]["__meta_discovery_status"], "UP") << files.dump();
  EXPECT_EQ(own["labels"]["module"], "discovery") << own.dump();
  EXPECT_FALSE(own["labels"].contains("team")) << own.dump();
}

INSTANTIATE_TEST_SUITE_P(Metrics, PrometheusScrape, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AuthOn" : "AuthOff"; });

}  // namespace
}  // namespace discovery::testing
