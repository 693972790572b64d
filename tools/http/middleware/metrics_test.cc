// The HTTP metrics layers behind a real server and router: what a scraper reads after requests.
#include "tools/http/middleware/metrics.h"

#include <future>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/http/router/router.h"
#include "tools/http/server/server.h"
#include "tools/testing/http_client.h"
#include "tools/testing/promtool.h"
#include "tools/tracing/http_middleware.h"
#include "tools/tracing/span_context.h"

namespace tools::http_middleware {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tools::testing::Fetch;

// The trace-id field of kTraceparent below. The exemplar test sends the header and expects this
// value back, so the two constants change together.
constexpr std::string_view kTraceId = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kTraceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
constexpr std::string_view kOpenMetrics = "application/openmetrics-text; version=1.0.0";

// Fails its first collection, then collects nothing.
class FailingOnce final : public metrics::Collector {
 public:
  std::vector<metrics::Desc> Describe() const override { return {}; }
  Status Collect(std::vector<metrics::MetricFamily>&) const override {
    // exchange returns the old value, so the first call finds false and goes on to fail, while
    // later calls find true and return success with no family added.
    if (failed_.exchange(true)) return {};
    return Fail(errors::New("collector broke"));
  }

 private:
  // Mutable because Collect is const and still has to remember that it has failed.
  mutable std::atomic<bool> failed_{false};
};

// A router with the tracing layer and the four metrics layers, served on a loopback port.
class HttpMetricsTest : public ::testing::Test {
 protected:
  // The members declared at the end of the class already exist when this body runs. The factory
  // itself is gone when the body ends, so the layers and the scrape handler must keep what they
  // need without referring to it.
  HttpMetricsTest() {
    auto factory = NewMetricsFactory({WithTraceIDExemplar(tracing::TraceIdHexOf),
                                      WithServiceName("discovery"), WithRegistry(registry_)});
    // Goes in before the metrics layers, so that the request's scope already has its span when
    // they ask TraceIdHexOf for the exemplar.
    router_.Use(tracing::ServerMiddleware(
        "discovery", {.provider = provider_, .propagator = tracing::TraceContextPropagator()}));
    router_.Use(factory.RequestSize());
    router_.Use(factory.RequestDuration());
    router_.Use(factory.ResponseSize());
    router_.Use(factory.RequestsTotal());
    router_.GET("/things/:name",
                [](http::Request& request, http::Response& response) -> http::Task<> {
                  response.body = "thing " + std::string(request.Param("name").value_or(""));
                  co_return;
                });
    router_.GET("/stream", [](http::Request&, http::Response& response) -> http::Task<> {
      // Writes "de" only if "abc" was accepted; a complete stream is five bytes, the sum that the
      // stream test expects.
      response.stream = [](http::ResponseStream& out) -> http::Task<> {
        if (co_await out.Write("abc")) co_await out.Write("de");
      };
      co_return;
    });
    // The scrape route sits behind the same four layers, so scrapes are measured like other
    // requests.
    router_.GET("/metrics_v2", factory.Metrics());
    // Port 0 lets the system pick a free port, so the real address can be read only after Listen.
    server_ = http_server::NewServer(router_.Handler(), {.address = "127.0.0.1:0", .threads = 1});
    EXPECT_TRUE(server_->Listen());
    address_ = server_->ListenAddress();
    // Serve has a thread of its own, because the test body must go on to send requests while it
    // runs.
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(Context()); });
  }
  ~HttpMetricsTest() override {
    (void)server_->Shutdown(Context());
    // Comes after Shutdown, which is what ends Serve. Waiting here keeps the router, registry and
    // server alive until the serving thread has left them.
    serving_.wait();
  }

  // Returns the body of a scrape that must answer 200, or an empty string when the fetch itself
  // failed. The layers record a scrape only after its body has been made, so a scrape never shows
  // itself, only earlier ones.
  std::string Scrape(std::string_view accept = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!accept.empty()) headers.emplace_back("Accept", std::string(accept));
    auto reply = Fetch(address_, "GET", "/metrics_v2", std::move(headers));
    EXPECT_TRUE(reply);
    if (!reply) return "";
    EXPECT_EQ(reply->status, 200u) << reply->body;
    return reply->body;
  }

  unsigned Get(std::string_view method, std::string_view target,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto reply = Fetch(address_, method, target, std::move(headers));
    EXPECT_TRUE(reply) << target;
    // 0 stands for a request that got no reply; it equals none of the statuses the tests expect.
    return reply ? reply->status : 0;
  }

  // Kept by the fixture, not only by the factory, so that a test can register a further collector
  // while the server is running.
  std::shared_ptr<metrics::Registry> registry_ = std::make_shared<metrics::Registry>();
  std::shared_ptr<tracing::TracerProvider> provider_ =
      std::make_shared<tracing::TracerProvider>(tracing::TracerProviderOptions{});
  http_router::Router router_;
  std::unique_ptr<http_server::Server> server_;
  std::string address_;
  std::future<Status> serving_;
};

TEST_F(HttpMetricsTest, BeforeAnyRequestOnlyTheProcessMetricsAndTheErrorCounterShow) {
  std::string text = Scrape();
  EXPECT_THAT(text, HasSubstr("process_cpu_seconds_total{service=\"discovery\"}"));
  EXPECT_THAT(text, HasSubstr("process_start_time_seconds{service=\"discovery\"}"));
  EXPECT_THAT(
      text,
      HasSubstr(
          "promhttp_metric_handler_errors_total{cause=\"encoding\",service=\"discovery\"} 0\n"));
  EXPECT_THAT(
      text,
      HasSubstr(
          "promhttp_metric_handler_errors_total{cause=\"gathering\",service=\"discovery\"} 0\n"));
  // This one prefix rules out http_requests_total, http_request_duration_seconds and
  // http_request_size_bytes together: a metric without observations is not written at all, while
  // the error counter above shows its zeros.
  EXPECT_THAT(text, Not(HasSubstr("http_request")));
}

// Five requests make three series: two matched GETs, two 404s labelled "get" (GET /nowhere and the
// lower-case "get"), and one 404 labelled "unknown" for "Get".
TEST_F(HttpMetricsTest, LabelsNameTheRouteTheLowerCaseMethodAndTheCode) {
  EXPECT_EQ(Get("GET", "/things/a"), 200u);
  EXPECT_EQ(Get("GET", "/things/b?x=1"), 200u);
  EXPECT_EQ(Get("GET", "/nowhere"), 404u);
  EXPECT_EQ(Get("Get", "/things/a"), 404u);  // no route serves the method "Get"
  EXPECT_EQ(Get("get", "/things/a"), 404u);

  std::string text = Scrape();
  // Both names under the route's one series.
  EXPECT_THAT(text,
              HasSubstr("http_requests_total{code=\"200\",method=\"get\",path=\"/things/:name\","
                        "service=\"discovery\"} 2\n"));
  // "thing a" and "thing b" are 7 bytes each, so the sum is 14.
  EXPECT_THAT(text, HasSubstr("http_response_size_bytes_sum{code=\"200\",method=\"get\","
                              "path=\"/things/:name\",service=\"discovery\"} 14\n"));
  // The not-found text is written after the layers measured.
  EXPECT_THAT(text, HasSubstr("http_requests_total{code=\"404\",method=\"get\",path=\"\","
                              "service=\"discovery\"} 2\n"));
  // A response without a body is recorded as size -1, and the two unmatched requests add up to -2.
  EXPECT_THAT(text, HasSubstr("http_response_size_bytes_sum{code=\"404\",method=\"get\",path=\"\","
                              "service=\"discovery\"} -2\n"));
  EXPECT_THAT(text, HasSubstr("http_requests_total{code=\"404\",method=\"unknown\",path=\"\","
                              "service=\"discovery\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("http_request_size_bytes_count{code=\"200\",method=\"get\","
                              "path=\"/things/:name\",service=\"discovery\"} 2\n"));
  // Each bound is 1.5 times the one before, printed with the double's rounding: 0.1, 0.15, 0.225
  // and so on. Buckets are cumulative, so a 2 in each of them means that both requests took at
  // most 0.1 seconds.
  for (std::string_view bound : {"0.1", "0.15000000000000002", "0.22500000000000003", "0.3375",
                                 "0.5062500000000001", "+Inf"}) {
    EXPECT_THAT(text, HasSubstr(fmt::format("http_request_duration_seconds_bucket{{code=\"200\","
                                            "method=\"get\",path=\"/things/:name\","
                                            "service=\"discovery\",le=\"{}\"}} 2\n",
                                            bound)));
  }
  // The scrapes themselves count too.
  EXPECT_THAT(Scrape(), HasSubstr("http_requests_total{code=\"200\",method=\"get\","
                                  "path=\"/metrics_v2\",service=\"discovery\"} 1\n"));
}

// A stream is recorded once it has ended, with the bytes it wrote, and its duration goes to the
// streams' histogram only.
TEST_F(HttpMetricsTest, RecordsAStreamOnceWhenItEndsInTheStreamsHistogram) {
  auto reply = Fetch(address_, "GET", "/stream");
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "abcde");

  const std::string labels = R"(code="200",method="get",path="/stream",service="discovery")";
  std::string text = Scrape();
  EXPECT_THAT(text, HasSubstr(fmt::format("http_requests_total{{{}}} 1\n", labels)));
  EXPECT_THAT(text, HasSubstr(fmt::format("http_response_size_bytes_sum{{{}}} 5\n", labels)));
  EXPECT_THAT(text, HasSubstr(fmt::format("http_stream_duration_seconds_count{{{}}} 1\n", labels)));
  // Buckets are cumulative here too, so this holds for a stream that ended within one second.
  EXPECT_THAT(text, HasSubstr(fmt::format("http_stream_duration_seconds_bucket{{{},le=\"1\"}} 1\n",
                                          labels)));
  // The request histogram must have no series for this path, or slow streams would distort the
  // durations of ordinary answers.
  EXPECT_THAT(text,
              Not(HasSubstr(fmt::format("http_request_duration_seconds_count{{{}}}", labels))));
}

TEST_F(HttpMetricsTest, OpenMetricsCarriesTheRequestsTraceAsExemplarAndTheTextFormatDoesNot) {
  EXPECT_EQ(Get("GET", "/things/a", {{"traceparent", std::string(kTraceparent)}}), 200u);

  std::string open = Scrape(kOpenMetrics);
  // Doubled braces are fmt's escape, so this gives # {traceID="..."}, the form in which
  // OpenMetrics appends an exemplar to a sample.
  const std::string exemplar = fmt::format("# {{traceID=\"{}\"}}", kTraceId);
  // The first 1.0 is the counter's value and the second the exemplar's own, the increment of one.
  // The expected text stops at the space after it, because what follows differs from run to run.
  EXPECT_THAT(open,
              HasSubstr(fmt::format("http_requests_total{{code=\"200\",method=\"get\","
                                    "path=\"/things/:name\",service=\"discovery\"}} 1.0 {} 1.0 ",
                                    exemplar)));
  // The exemplar's value here is the measured duration, which the test cannot know, so the match
  // ends right after the labels.
  EXPECT_THAT(open, HasSubstr(fmt::format("http_request_duration_seconds_bucket{{code=\"200\","
                                          "method=\"get\",path=\"/things/:name\","
                                          "service=\"discovery\",le=\"0.1\"}} 1 {} ",
                                          exemplar)));
  // OpenMetrics requires this closing line; the older text format has none.
  EXPECT_THAT(open, HasSubstr("# EOF\n"));

  std::string text = Scrape();
  // Shows that the same series is present, so the missing traceID below comes from the format and
  // not from an empty scrape.
  EXPECT_THAT(text,
              HasSubstr("http_requests_total{code=\"200\",method=\"get\",path=\"/things/:name\""));
  EXPECT_THAT(text, Not(HasSubstr("traceID")));
}

TEST_F(HttpMetricsTest, GzipWhenTheScraperAcceptsIt) {
  auto reply = Fetch(address_, "GET", "/metrics_v2", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->headers.Get("Content-Encoding"), "gzip");
  // 1f 8b are the two bytes that open every gzip stream, so the body was really compressed and not
  // just labelled so.
  EXPECT_TRUE(reply->body.starts_with("\x1f\x8b"));
}

TEST_F(HttpMetricsTest, AGatheringErrorAnswers500AndIsCounted) {
  // Registered directly, past the factory, and only now, so the next scrape is the collector's
  // first and the one that fails.
  ASSERT_TRUE(registry_->Register(std::make_shared<FailingOnce>()));
  // Uses Fetch because Scrape expects a 200.
  auto failed = Fetch(address_, "GET", "/metrics_v2");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500u);
  EXPECT_THAT(failed->body, HasSubstr("collector broke"));
  // The collector succeeds from its second collection on, so this scrape gets through and can show
  // the failure counted before it.
  EXPECT_THAT(Scrape(), HasSubstr("promhttp_metric_handler_errors_total{cause=\"gathering\","
                                  "service=\"discovery\"} 1\n"));
}

// The real parser and linter of the text format (scripts/setup installs it).
TEST_F(HttpMetricsTest, PromtoolAcceptsTheScrape) {
  if (!tools::testing::OnPath("promtool")) GTEST_SKIP() << "promtool is not installed";
  // One matched and one unmatched request, so that the checked text includes a series with a route
  // and one with an empty path label.
  Get("GET", "/things/a");
  Get("DELETE", "/nowhere");
  // Compared as a whole, so any complaint after the "0: " fails the test as well.
  EXPECT_EQ(tools::testing::PromtoolCheck(Scrape()), "0: ");
}

// All upper case and all lower case share a label; mixed case, unlisted methods and the empty
// string become "unknown", so clients cannot create new series by inventing methods.
TEST(MethodLabel, NamesTheTenMethodsInOneLetterCaseAndNothingElse) {
  struct Case {
    std::string_view method, label;
  };
  for (auto [method, label] :
       {Case{"GET", "get"}, Case{"get", "get"}, Case{"Get", "unknown"}, Case{"NOTIFY", "notify"},
        Case{"patch", "patch"}, Case{"PROPFIND", "unknown"}, Case{"", "unknown"}}) {
    EXPECT_EQ(MethodLabel(method), label) << method;
  }
}

// 99 and 600 lie just outside the accepted range; 0, which means that no status was set, counts as
// 200.
TEST(CodeLabel, WritesCodesFrom100To599AndTakesNoneFor200) {
  EXPECT_EQ(CodeLabel(0), "200");
  EXPECT_EQ(CodeLabel(100), "100");
  EXPECT_EQ(CodeLabel(404), "404");
  EXPECT_EQ(CodeLabel(599), "599");
  EXPECT_EQ(CodeLabel(99), "unknown");
  EXPECT_EQ(CodeLabel(600), "unknown");
}

TEST(ApproximateRequestSize, CountsTargetMethodProtocolHeadersHostAndDeclaredBody) {
  // The protocol is left unset here and still counts as the 8 bytes of "HTTP/1.1".
  http::Request request;
  request.method = "POST";                       // 4
  request.target = "/a?b=c";                     // 6, plus "HTTP/1.1": 8
  request.headers.Add("Host", "example.org");    // 11, the value only
  request.headers.Add("X-Many", "1");            // 6 + 1
  request.headers.Add("x-many", "22");           // the name again: 2
  request.headers.Add("Content-Length", "100");  // 14 + 3, and the declared 100
  // Comes to 155. A repeated header name counts once, with each of its values, and Host adds its
  // value without its name.
  EXPECT_EQ(ApproximateRequestSize(request), 4 + 6 + 8 + 11 + 7 + 2 + 17 + 100);

  // Set replaces the earlier value: the header now counts 14 + 4 and the declared 100 drops out,
  // which leaves 56.
  request.headers.Set("Content-Length", "many");  // not a length: no body is declared
  EXPECT_EQ(ApproximateRequestSize(request), 4 + 6 + 8 + 11 + 7 + 2 + 18);
}

}  // namespace
}  // namespace tools::http_middleware
