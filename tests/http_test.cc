// The HTTP server of the running binary: listener limits, routing defaults, the request log and
// its trace ids, graceful shutdown, the profiling routes and the API document with its page.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tools/testing/http_client.h"

namespace discovery::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using tools::testing::Fetch;
using tools::testing::HttpConnection;

// Finds the first line of `log` that holds `marker` and returns the trace id written after it on
// that line. The marker is escaped first, so the "?" in "config?first=1" is matched literally
// rather than read as a regex operator. Since "." stops at a line break, the id cannot come from a
// later line. No match gives "", so callers that compare two results must first check that one of
// them is not empty.
std::string TraceIdOfLine(const std::string& log, const std::string& marker) {
  std::regex line(std::regex_replace(marker, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                  R"(.*traceId=([0-9a-f]{32}))");
  std::smatch match;
  return std::regex_search(log, match, line) ? match[1].str() : "";
}

TEST(Http, RefusesAHeaderBlockBeyondTheConfiguredLimitWith431) {
  Service service(Env{{"KELVAROSTA_DISCOVERY_HTTP_MAX_HEADER_SIZE", "2"}});
  ASSERT_TRUE(service.Ready());
  // The two sizes bracket the limit: this header is 3145728 bytes, the one below 1572864, and 2
  // MiB is 2097152.
  auto refused = Fetch(service.address(), "GET", "/api/module/v1/config",
                       {{"X-Big", std::string(3 << 20, 'a')}});
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->status, 431u);

  // The query "?accepted" gives this request its own path in the log, which tells it apart from
  // the refused one.
  auto accepted = Fetch(service.address(), "GET", "/api/module/v1/config?accepted",
                        {{"X-Big", std::string(3 << 19, 'a')}});
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(accepted->status, 200u);
  // Refused before any middleware: only the accepted request is logged.
  auto log = service.LogOnceItHas("Path=/api/module/v1/config?accepted\"");
  EXPECT_THAT(log, HasSubstr("Path=/api/module/v1/config?accepted\""));
  // The closing quote matters: without it the accepted request's "config?accepted" would still
  // differ, but a refused path with anything after it would match too. This check comes after the
  // wait for the later request, so the log is not read too early.
  EXPECT_THAT(log, Not(HasSubstr("Path=/api/module/v1/config\"")));
}

TEST(Http, CutsOffARequestThatOutlastsTheReadTimeout) {
  Service service(Env{{"KELVAROSTA_DISCOVERY_HTTP_READ_TIMEOUT", "1"}});
  ASSERT_TRUE(service.Ready());
  auto connection = HttpConnection::Dial(service.address());
  ASSERT_TRUE(connection);
  // The empty line that ends a header block is left out on purpose. The server keeps waiting for
  // the rest, and only its read timeout can end the connection.
  ASSERT_TRUE(connection->Send("GET /api/module/v1/config HTTP/1.1\r\nHost: x\r\n"));
  auto closed = connection->WaitClosed();
  EXPECT_TRUE(closed) << closed.error().Text();
}

TEST(Http, RefusesABodyBeyondTheConfiguredLimitWith413AndTheErrorAnswer) {
  // Profiling is switched on because its symbol route accepts a POST with a body. The limit of 1
  // is counted in MiB, as the 1048576 in the expected message shows.
  Service service(Env{{"KELVAROSTA_DISCOVERY_HTTP_MAX_BODY_SIZE", "1"},
                      {"KELVAROSTA_DISCOVERY_PPROF_ENABLED", "true"}});
  ASSERT_TRUE(service.Ready());
  auto connection = HttpConnection::Dial(service.address());
  ASSERT_TRUE(connection);
  // Only the headers are sent, declaring 1048577 bytes, one more than the limit. No body follows,
  // so the 413 has to come from the declared length alone.
  ASSERT_TRUE(
      connection->Send("POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\n"
                       "Content-Length: " +
                       std::to_string((1 << 20) + 1) + "\r\n\r\n"));
  auto refused = connection->Read();
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->status, 413u);
  EXPECT_EQ(refused->headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(nlohmann::json::parse(refused->body),
            nlohmann::json({{"code", "request entity too large"},
                            {"httpCode", 413},
                            {"title", "Request entity too large"},
                            {"message", "request body larger than 1048576 bytes"},
                            {"traceID", std::string(32, '0')}}));

  // A route that declares its body gets it.
  auto symbol = Fetch(service.address(), "POST", "/debug/pprof/symbol", {}, "0x1+0x2");
  ASSERT_TRUE(symbol);
  EXPECT_EQ(symbol->status, 200u);
  EXPECT_THAT(symbol->body, ::testing::StartsWith("num_symbols: 1\n"));
}

TEST(Http, RoutingDefaultsReachTheClient) {
  Service service(Env{{"KELVAROSTA_DISCOVERY_PPROF_ENABLED", "true"}});
  ASSERT_TRUE(service.Ready());
  struct Case {
    std::string method, target;
    unsigned status;
    std::string location;
  };
  // A surplus trailing slash is redirected away with the query kept, while "/swagger" goes the
  // other way and gains one. GET answers 301, but POST answers 307, which obliges the client to
  // repeat the same method and body.
  const Case cases[] = {
      {"GET", "/api/module/v1/config/?r=1", 301, "/api/module/v1/config?r=1"},
      {"GET", "/api/health-check/", 301, "/api/health-check"},
      {"POST", "/debug/pprof/symbol/", 307, "/debug/pprof/symbol"},
      {"GET", "/swagger", 301, "/swagger/"},
  };
  for (const auto& c : cases) {
    // Relies on Fetch handing back the redirect itself; if it followed it, neither the status nor
    // Location could be checked.
    auto reply = Fetch(service.address(), c.method, c.target);
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, c.status) << c.target;
    EXPECT_EQ(reply->headers.Get("Location"), c.location) << c.target;
  }
  // An unknown path, a known path with the wrong method and a missing file below "/swagger/" all
  // give 404. The wrong method is not answered with 405.
  for (auto [method, target] :
       {std::pair{"GET", "/nowhere"}, std::pair{"POST", "/api/module/v1/config"},
        std::pair{"GET", "/swagger/nothing.txt"}}) {
    auto reply = Fetch(service.address(), method, target);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 404u) << target;
  }
  auto missing = Fetch(service.address(), "GET", "/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->body, "404 page not found");
  EXPECT_EQ(missing->headers.Get("Content-Type"), "text/plain; charset=utf-8");

  // The redirected requests were sent before any to "/nowhere", so waiting for this line gives
  // their absence below a meaning.
  auto log = service.LogOnceItHas("Method=GET | Path=/nowhere\"");
  // Redirects skip the chain; unknown paths pass it.
  EXPECT_THAT(log, Not(HasSubstr("Path=/api/module/v1/config/")));
  EXPECT_THAT(log, Not(HasSubstr("Path=/debug/pprof/symbol/")));
  EXPECT_THAT(log, HasSubstr("incoming request | StatusCode=404 | Method=GET | Path=/nowhere\""));
  EXPECT_THAT(log, HasSubstr("incoming request | StatusCode=404 | Method=POST | "
                             "Path=/api/module/v1/config\""));
}

TEST(Http, RequestLogSkipsItsPathsAndCarriesTheTraceOfEachRequest) {
  Service service;
  ASSERT_TRUE(service.Ready());
  // Sent ahead of the requests that are logged, so a line for one of them would have had time to
  // appear before the log is read.
  for (const char* skipped : {"/api/health-check", "/api/health-check?x=1", "/metrics",
                              "/metrics_v2", "/prometheus_targets"}) {
    ASSERT_TRUE(Fetch(service.address(), "GET", skipped)) << skipped;
  }
  auto health = Fetch(service.address(), "GET", "/api/health-check");
  ASSERT_TRUE(health);
  EXPECT_EQ(nlohmann::json::parse(health->body),
            nlohmann::json({{"version", "1.11.3"}, {"success", 1}}));

  ASSERT_TRUE(Fetch(service.address(), "GET", "/api/module/v1/config?first=1"));
  ASSERT_TRUE(Fetch(service.address(), "GET", "/api/module/v1/config?second=1"));
  ASSERT_TRUE(Fetch(service.address(), "GET", "/api/module/v1/config?traced=1",
                    {{"traceparent", std::string(kTraceparent)}}));

  // Waits for the request sent last, because the checks below also need the lines of those before
  // it.
  auto log = service.LogOnceItHas("Path=/api/module/v1/config?traced=1");
  EXPECT_THAT(log, Not(HasSubstr("Path=/api/health-check")));
  // As a prefix this also covers "/metrics_v2", just as the health check above covers its variant
  // with a query.
  EXPECT_THAT(log, Not(HasSubstr("Path=/metrics")));
  EXPECT_THAT(log, Not(HasSubstr("Path=/prometheus_targets")));
  EXPECT_THAT(log, HasSubstr("logLevel=info message=\"incoming request | StatusCode=200 | "
                             "Method=GET | Path=/api/module/v1/config?first=1\""));
  // The trace id the client sent in traceparent is taken over rather than replaced by the run's
  // own.
  EXPECT_EQ(TraceIdOfLine(log, "Path=/api/module/v1/config?traced=1"),
            "4bf92f3577b34da6a3ce929d0e0e4736");
  // Without a traceparent a request continues the trace of the run.
  std::string run_trace = TraceIdOfLine(log, std::string(kListening));
  // Guards the comparisons below: with no id on the listening line, TraceIdOfLine gives "", and
  // two empty results would count as equal.
  EXPECT_THAT(run_trace, ::testing::SizeIs(32));
  EXPECT_NE(run_trace, std::string(32, '0'));
  EXPECT_EQ(TraceIdOfLine(log, "Path=/api/module/v1/config?first=1"), run_trace);
  EXPECT_EQ(TraceIdOfLine(log, "Path=/api/module/v1/config?second=1"), run_trace);
}

TEST(Http, GracefulShutdownLetsTheRequestInFlightFinish) {
  Service service(Env{{"KELVAROSTA_DISCOVERY_PPROF_ENABLED", "1"}});
  ASSERT_TRUE(service.Ready());
  auto connection = HttpConnection::Dial(service.address());
  ASSERT_TRUE(connection);
  const std::string body = "0x1+0x2";
  // Announces a body of 7 bytes but holds it back, which keeps the request open for as long as the
  // test needs.
  ASSERT_TRUE(
      connection->Send("POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\n"
                       "Expect: 100-continue\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n"));
  // The interim answer shows that the server is reading this request.
  auto interim = connection->Read();
  ASSERT_TRUE(interim) << interim.error().Text();
  ASSERT_EQ(interim->status, 100u);

  service.process().Signal(SIGTERM);
  // The body goes out only after the server has reported itself closed. Sent earlier, the request
  // could finish before the shutdown began and the test would prove nothing.
  ASSERT_TRUE(service.process().WaitForOutput(
      "HttpServer Start ListenAndServe failed: server closed", 20s));
  ASSERT_TRUE(connection->Send(body));
  auto reply = connection->Read();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 200u);
  EXPECT_THAT(reply->body, ::testing::StartsWith("num_symbols: 1\n"));
  EXPECT_EQ(reply->headers.Get("Connection"), "close");

  // Waiting for the exit first means the output read below is complete. Status 0 marks a shutdown
  // on SIGTERM as a normal end.
  EXPECT_EQ(service.process().Wait(30s), 0);
  auto output = service.process().Stdout() + service.process().Stderr();
  EXPECT_THAT(output, HasSubstr("registered hook finished termination"));
  EXPECT_THAT(output, HasSubstr("httpServer"));
}

TEST(Http, AnAddressThatCannotBeServedEndsTheRunInOrderWithStatusOne) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one; getsockname reads it back below.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);

  struct Case {
    std::string port;
    std::string why;
  };
  // The first case needs `fd` to stay open and listening until the loop is over, or the port would
  // be free to take. The second is above 65535, the highest TCP port, and fails for any machine.
  for (const auto& c : {Case{std::to_string(ntohs(address.sin_port)), "Address already in use"},
                        Case{"70000", "missing or invalid port"}}) {
    Service service(Env{{"KELVAROSTA_DISCOVERY_HTTP_PORT", c.port}});
    // Ready() is not asked for, since the service never gets to listen; the test waits for the
    // process to end instead.
    EXPECT_EQ(service.process().Wait(30s), 1) << c.port;
    EXPECT_THAT(service.Log(), HasSubstr("HttpServer Start ListenAndServe failed: listen tcp "));
    EXPECT_THAT(service.Log(), HasSubstr(c.why));
    EXPECT_THAT(service.Log(), Not(HasSubstr(std::string(kListening))));
    EXPECT_THAT(service.process().Stdout(), HasSubstr("registered hook finished termination"));
  }
  ::close(fd);
}

TEST(Http, ProfilingRoutesAnswerOnlyWhenEnabled) {
  {
    Service disabled;
    ASSERT_TRUE(disabled.Ready());
    auto reply = Fetch(disabled.address(), "GET", "/debug/pprof/");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404u);
  }
  // Other tests write "true" or "1" for the same setting, so together they cover three accepted
  // spellings.
  Service service(Env{{"KELVAROSTA_DISCOVERY_PPROF_ENABLED", "TRUE"}});
  ASSERT_TRUE(service.Ready());
  for (auto [target, contains] :
       {std::pair{"/debug/pprof/", "profile"}, std::pair{"/debug/pprof/cmdline", "run"},
        std::pair{"/debug/pprof/heap", "heap"}, std::pair{"/debug/pprof/symbol", "num_symbols: 1"},
        std::pair{"/debug/pprof/threads", "threads: "}}) {
    auto reply = Fetch(service.address(), "GET", target);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 200u) << target;
    EXPECT_THAT(reply->body, HasSubstr(contains)) << target;
  }
  auto profile = Fetch(service.address(), "GET", "/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 200u);
  EXPECT_FALSE(profile->body.empty());
  // Profiling routes pass the chain like every other route.
  EXPECT_THAT(service.LogOnceItHas("Path=/debug/pprof/profile?seconds=1\""),
              HasSubstr("Path=/debug/pprof/profile?seconds=1\""));

  // One second more than the 600 requested further down, which is the longest duration used here.
  auto too_long = Fetch(service.address(), "GET", "/debug/pprof/profile?seconds=601");
  ASSERT_TRUE(too_long);
  EXPECT_EQ(too_long->status, 400u);
  // A profile ends with its client: the process-wide profiler is free again at once.
  {
    auto connection = HttpConnection::Dial(service.address());
    ASSERT_TRUE(connection);
    ASSERT_TRUE(
        connection->Send("GET /debug/pprof/profile?seconds=600 HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // The line has to arrive within 30 s although the request asked for 600, so the profile cannot
  // have run its full length.
  EXPECT_TRUE(service.process().WaitForOutput("Path=/debug/pprof/profile?seconds=600\"", 30s));
}

TEST(Http, TheApiDocumentIsAValidSwaggerDocument) {
  Service service;
  ASSERT_TRUE(service.Ready());
  auto doc = Fetch(service.address(), "GET", "/swagger/doc.json");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 200u);
  EXPECT_EQ(doc->headers.Get("Content-Type"), "application/json; charset=utf-8");
  auto file = service.dir() / "doc.json";
  // The temporary stream is closed at the end of this statement, which flushes the file before
  // Python opens it.
  std::ofstream(file) << doc->body;

  // The validator raises on an invalid document, so Python exits with a non-zero status and
  // "valid" is never printed. With "-c", the file path arrives as sys.argv[1].
  Completed check =
      RunToEnd({.args = {"-c",
                         "import pathlib, sys\n"
                         "from swagger_spec_validator.validator20 import validate_spec_url\n"
                         "validate_spec_url(pathlib.Path(sys.argv[1]).resolve().as_uri())\n"
                         "print('valid')\n",
                         file.string()},
                .binary = "/usr/bin/python3"},
               60s);
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "valid\n");
}

TEST(Http, TheSwaggerPageListsTheOperationsInABrowser) {
  Service service;
  ASSERT_TRUE(service.Ready());
  auto page = Fetch(service.address(), "GET", "/swagger/index.html");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200u);
  // Checked before the browser starts, so a missing bundle fails with a clear hint and not as a
  // list of paths absent from the page.
  auto bundle = Fetch(service.address(), "GET", "/swagger/swagger-ui-bundle.js");
  ASSERT_TRUE(bundle);
  ASSERT_EQ(bundle->status, 200u) << "swagger-ui-dist is missing: run scripts/setup";

  auto profile_dir = service.dir() / "chromium";
  // "--dump-dom" prints the page after its scripts have run. The virtual time budget of 20000 ms
  // lets them load and render the document, while 120 s bounds the real time.
  Completed browser = RunToEnd(
      {.args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile_dir.string(), "--virtual-time-budget=20000",
                "--dump-dom", "http://" + service.address() + "/swagger/index.html"},
       .binary = "/usr/bin/chromium"},
      120s);
  ASSERT_EQ(browser.status, 0) << browser.err;
  // These attributes are looked for in the rendered DOM, not in the served HTML. The quotes around
  // each path make the match exact: "/api/v1/discovery" is not satisfied by
  // "/api/v1/discovery/{name}".
  for (const char* path :
       {"/api/health-check", "/api/v1/discovery", "/api/v1/discovery/{name}",
        "/api/module/v1/discovery", "/api/module/v1/discovery/{id}",
        "/api/module/v1/discovery/{name}", "/api/v1/query-filters/{entity_type}/columns",
        "/api/v1/query-filters/{entity_type}/values", "/prometheus_targets",
        "/api/v1/prometheus/targets"}) {
    EXPECT_THAT(browser.out, HasSubstr("data-path=\"" + std::string(path) + "\"")) << path;
  }
  EXPECT_THAT(browser.out, HasSubstr("Platform discovery service"));
}

}  // namespace
}  // namespace discovery::testing
