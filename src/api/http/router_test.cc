// The service's router with its whole middleware chain, served over a real socket; a few routes of
// the test's own stand for handlers that abort, validate or fail.
#include "src/api/http/router.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/api/http/ui/ui.h"
#include "src/cmd/components.h"
#include "tools/http/server/server.h"
#include "tools/logging/system_logger/system_logger.h"
#include "tools/rest/rest_service/rest_service.h"
#include "tools/testing/http_client.h"
#include "tools/tracing/tracing.h"

namespace discovery::http_api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace http = tools::http;

// The trace id part of kTraceparent, repeated so that answers and log lines can be matched against
// the caller's trace. The two have to change together.
constexpr std::string_view kCallerTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kTraceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
// Handed to the router as `via_received_by` in SetUp, so a request with this name in its Via field
// counts as one that came back.
constexpr std::string_view kViaName = "discovery-0123456789abcdef";

// Filled from the path of the test's own /test/modules/:id route. The tests use both ways to fail:
// "0" is a number that the rules refuse, "abc" is no number at all.
struct RequestDeregister {
  uint64_t id = 0;
  static const tools::validation::Fields<RequestDeregister>& Fields() {
    static const tools::validation::Fields<RequestDeregister> fields{
        {"ID", &RequestDeregister::id, {.uri = "id", .binding = "required,gt=0"}},
    };
    return fields;
  }
};

// Each test gets its own components, router and server, while the tracer, the logger and the log
// file are set up once for the suite. Log lines therefore pile up across the tests of one run, so
// a check that a line is absent also depends on what earlier tests requested.
class ServiceRouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tools::tracing::Setup({.service_name = "discovery", .service_version = "1.11.3"});
    // The process id in the name keeps test processes that run side by side from writing to the
    // same file.
    log_path_ = std::filesystem::temp_directory_path() /
                ("router_test_" + std::to_string(::getpid()) + ".log");
    tools::system_logger::SetLogger(tools::system_logger::NewSystemLogger(
        "discovery", 0, "1.11.3", 4, {tools::system_logger::NewFileHook(log_path_.string())},
        tools::tracing::TraceIdHexOf));
  }
  static void TearDownTestSuite() { std::filesystem::remove(log_path_); }

  void SetUp() override {
    rest_ = tools::rest_service::NewRestService(tools::validation::New(),
                                                tools::system_logger::Logger());
    // `tokens`, `stale` and `feed` stay unset: requests need no token, no answer is marked as
    // stale, the event stream has no route, and the watched reads go straight to their handlers.
    router_ = NewRouter({
        .config = &config_,
        .logger = &tools::system_logger::Logger(),
        .health_check_handler = &components_.HealthCheckHandler(),
        .discovery_handler = &components_.DiscoveryHandler(),
        .query_filters_handler = &components_.QueryFiltersHandler(),
        .prometheus_handler = &components_.PrometheusHandler(),
        .rest_service = rest_.get(),
        .metrics_registry = components_.MetricsRegistry(),
        .via_received_by = std::string(kViaName),
    });
    // The co_return is never reached, but it makes the lambda a coroutine. Without it this would
    // be a plain function that throws before any task exists, rather than a handler whose task
    // fails.
    router_->GET("/test/abort", [](http::Request&, http::Response&) -> http::Task<> {
      throw tools::Panic("nil module");
      co_return;
    });
    router_->DELETE("/test/modules/:id",
                    [this](http::Request& request, http::Response& response) -> http::Task<> {
                      RequestDeregister record;
                      if (auto bound = rest_->BindUri(request, record); !bound) {
                        rest_->ResponseError(request, response, bound.error());
                        co_return;
                      }
                      response.body = "{}";
                    });
    // This span's context is what Serve runs with below, so its trace is the one that requests
    // without a traceparent field fall under.
    run_ = tools::tracing::GetTracer("cmd").Start(tools::context::Background(), "Run");
    server_ =
        tools::http_server::NewServer(router_->Handler(), {.address = "127.0.0.1:0", .threads = 2});
    // Listening comes before the serving thread starts, so a test can connect as soon as SetUp
    // returns. The address asks for port 0, which lets the system pick a free port; the real one
    // is known only after this call.
    ASSERT_TRUE(server_->Listen());
    address_ = server_->ListenAddress();
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(run_.context); });
  }

  void TearDown() override {
    (void)server_->Shutdown(tools::Context());
    // Waits until Serve has returned, so that the thread no longer uses the server, the router and
    // the run's context when the fixture is destroyed.
    serving_.get();
  }

  // A request's lines are logged before its answer is sent; the file holds them once flushed.
  static std::string Log() {
    tools::system_logger::Flush();
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string RunTrace() const {
    return tools::tracing::SpanContextFromContext(run_.context).TraceIdHex();
  }

  static inline std::filesystem::path log_path_;
  // The order of these members matters. They are destroyed from last to first, so the server goes
  // before the router, and the router before the request service, the components and the
  // configuration that its routes point to.
  config::Config config_;
  cmd::Components components_{config_};
  std::unique_ptr<tools::rest_service::Interface> rest_;
  std::unique_ptr<tools::http_router::Router> router_;
  tools::tracing::StartedSpan run_;
  std::unique_ptr<tools::http_server::Server> server_;
  std::string address_;
  std::future<tools::Status> serving_;
};

TEST_F(ServiceRouterTest, AnAbortingHandlerIsAnswered500AndReportedAndTheServerServesOn) {
  auto reply = tools::testing::Fetch(address_, "GET", "/test/abort");
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 500u);
  // The whole body is compared, which also shows that the panic's own text, "nil module", does not
  // reach the client.
  EXPECT_EQ(reply->body, R"({"Message":"internal server error"})");
  auto log = Log();
  EXPECT_THAT(log, HasSubstr("[Recovery] "));
  EXPECT_THAT(log, HasSubstr("panic recovered:"));
  // Recovery runs inside the request log, so the line already carries the final 500. The level
  // does not follow the status: this line is at info and has no Error part, while the 400 of the
  // next test is at error with one.
  EXPECT_THAT(log, HasSubstr("logLevel=info message=\"incoming request | StatusCode=500 | "
                             "Method=GET | Path=/test/abort\""));

  auto next = tools::testing::Fetch(address_, "GET", "/api/health-check");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);
}

TEST_F(ServiceRouterTest, AValidationFailureIsAnsweredWithItsFieldsAndLoggedAtErrorLevel) {
  auto reply = tools::testing::Fetch(address_, "DELETE", "/test/modules/0?from=test",
                                     {{"traceparent", std::string(kTraceparent)}});
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 400u);
  auto body = nlohmann::json::parse(reply->body);
  EXPECT_EQ(body["code"], "validation error");
  // The id 0 parses as a number, but `required` takes a zero value for a missing one and is
  // reported ahead of `gt=0`.
  EXPECT_EQ(body["errors"]["id"]["key"], "required");
  EXPECT_EQ(body["traceID"], kCallerTrace);
  auto log = Log();
  // The logged path keeps its query, and the recorded error follows it.
  EXPECT_THAT(log, HasSubstr("logLevel=error message=\"incoming request | StatusCode=400 | "
                             "Method=DELETE | Path=/test/modules/0?from=test | Error=Error #01: "));
  EXPECT_THAT(log, HasSubstr(std::string("traceId=") + std::string(kCallerTrace)));
}

TEST_F(ServiceRouterTest, ARequestWithTheOwnViaMarkIsAnswered508ButTheHealthCheckAnswers) {
  // Without the guard these targets would end differently: /nowhere in a 404 and /test/abort in a
  // 500. A 508 for each shows that the guard answers before a handler runs and also covers paths
  // without a route.
  for (const char* target : {"/api/v1/discovery/files", "/api/v1/discovery", "/nowhere",
                             "/test/abort"}) {
    // The mark is the second entry of the field and has a comment behind it, so the guard has to
    // look into the list; comparing the whole field with the name would miss it.
    auto reply = tools::testing::Fetch(
        address_, "GET", target,
        {{"traceparent", std::string(kTraceparent)},
         {"Via", fmt::format("1.0 gateway, 1.1 {} (looped)", kViaName)}});
    ASSERT_TRUE(reply) << target << ": " << reply.error().Text();
    EXPECT_EQ(reply->status, 508u) << target;
    // Doubled braces are fmt's escape for single ones; only the last pair is filled in. The
    // caller's trace id in the answer shows that tracing runs outside the guard.
    EXPECT_EQ(reply->body,
              fmt::format(R"({{"code":"loop detected","httpCode":508,"title":"Loop detected",)"
                          R"("message":"request came back to the service that sent it",)"
                          R"("traceID":"{}"}})",
                          kCallerTrace))
        << target;
  }
  EXPECT_THAT(Log(), HasSubstr("logLevel=error message=\"incoming request | StatusCode=508 | "
                               "Method=GET | Path=/api/v1/discovery/files | Error="));
  // Another instance's mark passes; the health check, which sends nothing on, answers even with
  // the own mark (a lookup of the service's own record probes it so).
  for (const std::string& via :
       {std::string("1.1 discovery-fedcba9876543210"), fmt::format("1.1 {}", kViaName)}) {
    auto health = tools::testing::Fetch(address_, "GET", "/api/health-check", {{"Via", via}});
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200u) << via;
  }
}

TEST_F(ServiceRouterTest, WithoutTraceparentAnswersAndLinesCarryTheRunTrace) {
  auto reply = tools::testing::Fetch(address_, "DELETE", "/test/modules/abc");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400u);
  EXPECT_EQ(nlohmann::json::parse(reply->body)["traceID"], RunTrace());
  // An all-zero id is the invalid one in trace contexts. Without this check, the comparison above
  // would also pass if no trace had been started.
  EXPECT_NE(RunTrace(), std::string(32, '0'));
  EXPECT_THAT(Log(), HasSubstr("Path=/test/modules/abc | Error=Error #01: "));
}

TEST_F(ServiceRouterTest, SkippedPathsWriteNoLineAndUnknownPathsAre404ThroughTheChain) {
  // /api/v1/metrics has no route in this router and is still kept out of the log, because the skip
  // list goes by path and not by route. The entries with a query check that the query is ignored
  // in that comparison.
  for (const char* skipped :
       {"/api/health-check?probe=1", "/metrics", "/metrics_v2", "/prometheus_targets",
        "/api/v1/metrics", "/api/v1/prometheus/targets?status=UP"}) {
    ASSERT_TRUE(tools::testing::Fetch(address_, "GET", skipped)) << skipped;
  }
  // The path is routed for GET only; another method on it is answered 404, not 405.
  auto missing = tools::testing::Fetch(address_, "POST", "/api/module/v1/config");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(missing->body, "404 page not found");
  auto log = Log();
  EXPECT_THAT(log, Not(HasSubstr("Path=/api/health-check?")));
  // Matches as a prefix, so it covers /metrics_v2 as well.
  EXPECT_THAT(log, Not(HasSubstr("Path=/metrics")));
  EXPECT_THAT(log, Not(HasSubstr("Path=/prometheus_targets")));
  EXPECT_THAT(log, Not(HasSubstr("Path=/api/v1/metrics")));
  EXPECT_THAT(log, Not(HasSubstr("Path=/api/v1/prometheus")));
  // The closing quote right behind the path shows that an unknown path is logged without an Error
  // part.
  EXPECT_THAT(log, HasSubstr("StatusCode=404 | Method=POST | Path=/api/module/v1/config\""));
}

TEST_F(ServiceRouterTest, HttpMetricsCountLookupsOfAnyNameUnderTheRoutePattern) {
  for (const char* target : {"/api/v1/discovery/files", "/api/v1/discovery/gateway", "/nowhere"}) {
    ASSERT_TRUE(tools::testing::Fetch(address_, "GET", target)) << target;
  }
  auto scrape = tools::testing::Fetch(address_, "GET", "/metrics_v2");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200u);
  std::smatch lookups;
  // The status code is left open, but both lookups must have ended with the same one. Each code
  // has a series of its own, so different codes would give two series of 1 instead of one of 2.
  ASSERT_TRUE(std::regex_search(
      scrape->body, lookups,
      std::regex(R"(\nhttp_requests_total\{code="[0-9]+",method="get",)"
                 R"(path="/api/v1/discovery/:name",service="discovery"\} ([0-9]+)\n)")))
      << scrape->body;
  EXPECT_EQ(lookups[1], "2");
  // A path without a route is counted under an empty path label, so made-up paths do not each add
  // a series. The exact count holds because the registry is made with the router, anew for each
  // test.
  EXPECT_THAT(scrape->body, HasSubstr("http_requests_total{code=\"404\",method=\"get\",path=\"\","
                                      "service=\"discovery\"} 1\n"));
  // The leading line break ties the match to the start of a sample line, past the HELP and TYPE
  // lines. RuntimeCollector sets no labels itself; `service` is added on the way out.
  EXPECT_THAT(scrape->body, HasSubstr("\nprocess_threads{service=\"discovery\"} "));
}

// The dashboard's files come from the program itself, each with its type, a strong entity tag
// that a revalidation answers 304, and the page's security policy.
TEST_F(ServiceRouterTest, TheDashboardIsServedFromTheProgram) {
  // An unlisted path gives a placeholder text, so a file missing from the program shows up as a
  // body mismatch.
  auto embedded = [](std::string_view path) {
    for (const ui::EmbeddedFile& file : ui::kEmbeddedFiles) {
      if (file.path == path) return std::string(file.content);
    }
    return std::string("(not embedded)");
  };
  // For a status other than 200 the last two fields are not compared and stay empty.
  struct Case {
    std::string target;
    unsigned status;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"/ui/", 200, "text/html; charset=utf-8", embedded("index.html")},
      {"/ui/index.html", 200, "text/html; charset=utf-8", embedded("index.html")},
      {"/ui/app.js?v=1", 200, "text/javascript; charset=utf-8", embedded("app.js")},
      {"/ui/lz.js", 200, "text/javascript; charset=utf-8", embedded("lz.js")},
      {"/ui/style.css", 200, "text/css; charset=utf-8", embedded("style.css")},
      {"/ui/missing.js", 404, "", ""},
      {"/ui/../docs/swagger/template.json", 404, "", ""},
  };
  for (const Case& c : cases) {
    auto reply = tools::testing::Fetch(address_, "GET", c.target);
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, c.status) << c.target;
    // Checked before the other statuses are skipped, because the 404 answers must carry the policy
    // too.
    EXPECT_EQ(reply->headers.Get("Content-Security-Policy"), ui::kContentSecurityPolicy)
        << c.target;
    if (c.status != 200) continue;
    EXPECT_EQ(reply->headers.Get("Content-Type"), c.content_type) << c.target;
    EXPECT_EQ(reply->body, c.body) << c.target;
    EXPECT_EQ(reply->headers.Get("Cache-Control"), "no-cache") << c.target;
    auto etag = reply->headers.Get("ETag");
    ASSERT_TRUE(etag) << c.target;
    EXPECT_THAT(std::string(*etag), ::testing::MatchesRegex("\"[0-9a-f]{32}\"")) << c.target;

    // Forms that If-None-Match may take: the tag itself, its weak form, a list with the tag in
    // second place, and the wildcard. The field is compared weakly, so the W/ prefix must not
    // prevent a match.
    for (const std::string& asked : {std::string(*etag), "W/" + std::string(*etag),
                                     "\"other\", " + std::string(*etag), std::string("*")}) {
      auto again =
          tools::testing::Fetch(address_, "GET", c.target, {{"If-None-Match", asked}});
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 304u) << c.target << " " << asked;
      EXPECT_EQ(again->body, "");
      EXPECT_EQ(again->headers.Get("ETag"), *etag);
    }
    // A tag that does not match gets the file again, so the 304 answers above are not simply given
    // to every conditional request.
    auto changed = tools::testing::Fetch(address_, "GET", c.target, {{"If-None-Match", "\"0\""}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200u) << c.target;
  }
  // The script's address is relative: from /ui/ it leads to /ui/app.js, but from /ui it would lead
  // to /app.js. That is why the bare path has to redirect.
  EXPECT_NE(embedded("index.html").find("<script src=\"app.js\""), std::string::npos);

  // The bare path goes to the page with its query (a bookmarked filter) kept.
  auto bare = tools::testing::Fetch(address_, "GET", "/ui?q=N4Ig");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 301u);
  EXPECT_EQ(bare->headers.Get("Location"), "/ui/?q=N4Ig");
}

}  // namespace
}  // namespace discovery::http_api
