#include "tools/remote/remote.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tools/http/router/router.h"
#include "tools/http/server/server.h"
#include "tools/remote/redact.h"
#include "tools/testing/http_client.h"
#include "tools/testing/run_task.h"
#include "tools/testing/test_certificates.h"
#include "tools/tracing/tracing.h"
#include "tools/tracing/tracing_testing.h"

namespace tools::remote {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class RecordingLogger final : public logging::CtxLogger {
 public:
  struct Line {
    logging::Level level;
    std::string message;
    Context ctx;
  };
  bool Enabled(logging::Level) const override { return true; }
  void LogWithCtx(logging::Level level, const Context& ctx, std::string message) const override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::move(message), ctx});
  }
  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<Line> lines_;
};

// What the test server saw of one request.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  http::Headers headers;
  std::string remote_address;
};

// Runs `task` to its end on an io_context of its own and gives back its result.
template <typename T>
T Await(Task<T> task) {
  std::optional<T> result;
  testing::RunTask([&]() -> Task<void> { result.emplace(co_await std::move(task)); }());
  return std::move(*result);
}

// A local server on port 0: "/hello" answers "hello", "/status/:code" answers that code,
// "/redirect/:n" points to "/redirect/<n-1>" until 0 answers "done", "/see-other" and
// "/temporary" redirect a request to "/echo" with 303 and 307; every request is recorded.
// Runs over both paths of the default transport: "plain" (HTTP/1.1 on Asio, what plain "http"
// exchanges take) and "curl" (libcurl, what the others take), which must behave alike.
class RemoteTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    router_.GET("/hello", [this](http::Request& request, http::Response& response) -> Task<void> {
      Record(request);
      response.body = "hello";
      co_return;
    });
    router_.GET("/metrics", [this](http::Request& request, http::Response& response) -> Task<void> {
      Record(request);
      response.body = "{}";
      co_return;
    });
    router_.GET("/status/:code",
                [this](http::Request& request, http::Response& response) -> Task<void> {
                  Record(request);
                  response.status = std::stoul(std::string(*request.Param("code")));
                  response.body = "status";
                  co_return;
                });
    router_.GET("/redirect/:n",
                [this](http::Request& request, http::Response& response) -> Task<void> {
                  Record(request);
                  int n = std::stoi(std::string(*request.Param("n")));
                  if (n == 0) {
                    response.body = "done";
                  } else {
                    response.status = 302;
                    response.headers.Set("Location", fmt::format("/redirect/{}", n - 1));
                  }
                  co_return;
                });
    for (std::string_view method : {"GET", "POST"}) {
      router_.Handle(method, "/echo",
                     [this](http::Request& request, http::Response& response) -> Task<void> {
                       Record(request);
                       response.body = request.method + " " + request.body;
                       co_return;
                     });
      router_.Handle(method, "/see-other",
                     [this](http::Request& request, http::Response& response) -> Task<void> {
                       Record(request);
                       response.status = 303;
                       response.headers.Set("Location", "/echo");
                       co_return;
                     });
    }
    router_.POST("/temporary",
                 [this](http::Request& request, http::Response& response) -> Task<void> {
                   Record(request);
                   response.status = 307;
                   response.headers.Set("Location", "/echo");
                   co_return;
                 });
    server_ = http_server::NewServer(router_.Handler(), {.address = "127.0.0.1:0", .threads = 1});
    ASSERT_TRUE(server_->Listen());
    base_ = fmt::format("http://{}", server_->ListenAddress());
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(Context()); });
  }

  void TearDown() override {
    auto [scope, cancel] = context::WithTimeout(Context(), 10s);
    (void)server_->Shutdown(scope);
    serving_.get();
  }

  void Record(const http::Request& request) {
    std::lock_guard lock(mu_);
    seen_.push_back(
        {request.method, request.path, request.body, request.headers, request.remote_address});
  }
  std::vector<Seen> SeenRequests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::shared_ptr<const Transport> Network() const {
    return GetParam() == "curl" ? CurlTransport() : DefaultTransport();
  }
  // A network transport with bounds, on this test's path.
  std::shared_ptr<const Transport> Network(NetworkOptions options) const {
    options.curl_only = GetParam() == "curl";
    return NewNetworkTransport(std::move(options));
  }

  // The client as the service wires it, with a recording logger and tracer provider.
  Client MakeClient(LoggerConfig config = {}) {
    if (config.logger == nullptr) config.logger = &logger_;
    if (!config.formatter) config.formatter = FormatOutgoingRequest;
    return Client{
        .transport = NewTracingTransport(NewTransport(Network(), config), {.provider = provider_})};
  }

  // A caller's context: a span of a remote parent with a tracestate, and baggage.
  Context CallerContext() {
    auto parent =
        tracing::ParseTraceParent("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
    parent->trace_state = "vendor=abc";
    Context ctx = tracing::ContextWithSpanContext(Context(), *parent);
    return tracing::ContextWithBaggage(ctx, *tracing::ParseBaggage("user=alice"));
  }

  std::vector<tracing::SpanData> Spans() { return recorder_->Ended(); }

  // GETs "/hello" `n` times at once on `io`'s thread; how many answered "hello". The pool's
  // connections stay open until `io` goes.
  int HelloAtOnce(const Client& client, int n, asio::io_context& io) {
    std::atomic<int> ok = 0;
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(
          io,
          [&]() -> Task<void> {
            auto answer = co_await client.Get(Context(), base_ + "/hello");
            if (answer && answer->body == "hello") ++ok;
          },
          asio::detached);
    }
    io.run();
    return ok;
  }

  http_router::Router router_;
  std::unique_ptr<http_server::Server> server_;
  std::future<Status> serving_;
  std::string base_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  RecordingLogger logger_;
  std::shared_ptr<tracing::testing::RecordingProcessor> recorder_ =
      std::make_shared<tracing::testing::RecordingProcessor>();
  std::shared_ptr<const tracing::TracerProvider> provider_ =
      std::make_shared<const tracing::TracerProvider>(
          tracing::TracerProviderOptions{.processors = {recorder_}});
};

TEST_P(RemoteTest, GetLogsOneLineInAClientSpanWhoseIdentityTheServerReceives) {
  Client client = MakeClient();
  Context caller = CallerContext();
  auto answer = Await(client.Get(caller, base_ + "/hello"));
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->status_code, 200u);
  EXPECT_EQ(answer->status, "200 OK");
  EXPECT_EQ(answer->protocol, "HTTP/1.1");
  EXPECT_EQ(answer->body, "hello");

  auto spans = Spans();
  ASSERT_EQ(spans.size(), 1u);
  const tracing::SpanData& span = spans[0];
  EXPECT_EQ(span.name, "HTTP GET");
  EXPECT_EQ(span.kind, tracing::SpanKind::kClient);
  EXPECT_EQ(span.parent, tracing::SpanContextFromContext(caller));
  EXPECT_EQ(span.span_context.TraceIdHex(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_THAT(span.attributes, ::testing::Contains(tracing::KeyValue{
                                   std::string(tracing::kHttpStatusCode), int64_t{200}}));

  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.Get("traceparent"), tracing::FormatTraceParent(span.span_context));
  EXPECT_EQ(seen[0].headers.Get("tracestate"), "vendor=abc");
  EXPECT_EQ(seen[0].headers.Get("baggage"), "user=alice");
  // Nothing the caller did not ask for.
  EXPECT_FALSE(seen[0].headers.Get("User-Agent"));
  EXPECT_FALSE(seen[0].headers.Get("Accept"));

  auto lines = logger_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::kInfo);
  EXPECT_THAT(lines[0].message,
              MatchesRegex("outgoing request \\| StatusCode=200 \\| Method=GET \\| URL=" + base_ +
                           "/hello \\| Duration=[0-9.]+(ns|µs|ms|s)"));
  // The line is written inside the client span.
  EXPECT_EQ(tracing::SpanContextFromContext(lines[0].ctx), span.span_context);
}

TEST_P(RemoteTest, ServiceWiringPutsTheLogLineInsideTheClientSpan) {
  auto service = NewHTTPClientService(
      {WithLogger({.logger = &logger_, .formatter = FormatOutgoingRequest}), WithTraceInjection()});
  auto caller = tracing::GetTracer("test").Start(Context(), "caller");
  auto answer = Await(service->GetClient().Get(caller.context, base_ + "/hello"));
  ASSERT_TRUE(answer) << answer.error().Text();

  auto lines = logger_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto logged = tracing::SpanContextFromContext(lines[0].ctx);
  EXPECT_EQ(logged.trace_id, caller.span->span_context().trace_id);
  EXPECT_NE(logged.span_id, caller.span->span_context().span_id);
  EXPECT_EQ(SeenRequests().at(0).headers.Get("traceparent"), tracing::FormatTraceParent(logged));
}

// A name that is not "localhost" goes through curl's resolver thread, whose wake-up socket the
// pool watches as well.
TEST_P(RemoteTest, ResolvesHostNamesThroughTheResolverThread) {
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  addrinfo* found = nullptr;
  addrinfo hints{.ai_family = AF_INET, .ai_socktype = SOCK_STREAM};
  bool loopback = false;
  if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      loopback = loopback || reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr ==
                                 htonl(INADDR_LOOPBACK);
    }
    freeaddrinfo(found);
  }
  if (!loopback) GTEST_SKIP() << "the host name " << name << " does not resolve to 127.0.0.1";

  std::string port = base_.substr(base_.rfind(':'));
  Client client = MakeClient();
  for (int i = 0; i < 2; ++i) {
    auto answer = Await(client.Get(Context(), fmt::format("http://{}{}/hello", name, port)));
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->body, "hello");
  }
}

TEST_P(RemoteTest, ErrorStatusIsAnAnswerThatIsLoggedAndMarksTheSpanFailed) {
  Client client = MakeClient();
  auto answer = Await(client.Get(Context(), base_ + "/status/503"));
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->status_code, 503u);
  EXPECT_EQ(answer->status, "503 Service Unavailable");
  EXPECT_EQ(answer->body, "status");
  ASSERT_EQ(logger_.Lines().size(), 1u);
  EXPECT_THAT(logger_.Lines()[0].message, StartsWith("outgoing request | StatusCode=503 |"));
  EXPECT_EQ(Spans().at(0).status.code, tracing::StatusCode::kError);
}

TEST_P(RemoteTest, CapturedResponseBodyIsLoggedAndStillReachesTheCaller) {
  Client client = MakeClient({.with_response = true});
  auto answer = Await(client.Get(Context(), base_ + "/hello"));
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->body, "hello");
  EXPECT_THAT(logger_.Lines().at(0).message, ::testing::EndsWith(" | ResponseBody=hello"));
}

TEST_P(RemoteTest, PeerThatIsDownGivesTheRoundTripErrorAndNoLine) {
  Client client = MakeClient();
  testing::RefusedPort down;
  auto answer = Await(client.Get(Context(), fmt::format("http://{}/x", down.Address())));
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().Text(), StartsWith("tools logger NewTransport RoundTrip failed: "));
  EXPECT_THAT(answer.error().Text(), HasSubstr("127.0.0.1"));
  EXPECT_TRUE(logger_.Lines().empty());
  EXPECT_EQ(Spans().at(0).status.code, tracing::StatusCode::kError);
}

TEST_P(RemoteTest, UrlsThatAreNotHttpAreRefusedBeforeAnythingIsSent) {
  Client client = MakeClient();
  for (const char* url : {"//127.0.0.1:1/api/v1/metrics", "file:///etc/passwd", "localhost:80"}) {
    auto answer = Await(client.Get(Context(), url));
    ASSERT_FALSE(answer) << url;
    EXPECT_THAT(answer.error().Text(), HasSubstr("unsupported protocol scheme")) << url;
  }
  EXPECT_THAT(Await(client.Get(Context(), "http:///path")).error().Text(),
              HasSubstr("no host in request URL"));
}

TEST_P(RemoteTest, FollowsTenRedirectsWithALineAndASpanPerHop) {
  Client client = MakeClient();
  auto answer = Await(client.Get(Context(), base_ + "/redirect/10"));
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->body, "done");
  auto lines = logger_.Lines();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_THAT(lines[0].message,
              HasSubstr("StatusCode=302 | Method=GET | URL=" + base_ + "/redirect/10 |"));
  EXPECT_THAT(lines[10].message,
              HasSubstr("StatusCode=200 | Method=GET | URL=" + base_ + "/redirect/0 |"));
  EXPECT_EQ(Spans().size(), 11u);
}

TEST_P(RemoteTest, RefusesTheEleventhRedirect) {
  Client client = MakeClient();
  auto answer = Await(client.Get(Context(), base_ + "/redirect/11"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Text(), "stopped after 10 redirects");
  EXPECT_EQ(logger_.Lines().size(), 11u);
  EXPECT_EQ(SeenRequests().back().path, "/redirect/1");
}

TEST_P(RemoteTest, SeeOtherTurnsAPostIntoAGetWhileTemporaryRedirectResendsTheBody) {
  Client client = MakeClient();
  auto post = [&](std::string path) {
    Request request{.method = "POST", .url = base_ + path, .body = "payload"};
    request.headers.Set("Content-Type", "text/plain");
    return Await(client.Do(std::move(request)));
  };
  auto see_other = post("/see-other");
  ASSERT_TRUE(see_other) << see_other.error().Text();
  EXPECT_EQ(see_other->body, "GET ");
  EXPECT_FALSE(SeenRequests().back().headers.Get("Content-Type"));

  auto temporary = post("/temporary");
  ASSERT_TRUE(temporary) << temporary.error().Text();
  EXPECT_EQ(temporary->body, "POST payload");
  EXPECT_EQ(SeenRequests().back().headers.Get("Content-Type"), "text/plain");
}

TEST_P(RemoteTest, ReusesAKeptAliveConnectionAndServesConcurrentCallers) {
  Client client = MakeClient();
  std::vector<Result<Response>> answers;
  testing::RunTask([&]() -> Task<void> {
    answers.push_back(co_await client.Get(Context(), base_ + "/hello"));
    answers.push_back(co_await client.Get(Context(), base_ + "/hello"));
  }());
  ASSERT_EQ(answers.size(), 2u);
  for (auto& answer : answers) ASSERT_TRUE(answer) << answer.error().Text();
  auto seen = SeenRequests();
  EXPECT_EQ(seen[0].remote_address, seen[1].remote_address);

  // Many exchanges at once on one thread all complete.
  asio::io_context io;
  EXPECT_EQ(HelloAtOnce(client, 32, io), 32);
}

TEST_P(RemoteTest, AKeptHandleCarriesNothingIntoTheNextExchange) {
  // One pool, one after the other, so each exchange reuses the previous one's handle; the bare
  // transport sends no fields of its own.
  Client client{.transport = Network()};
  std::string with_credentials = base_;
  with_credentials.insert(std::string_view("http://").size(), "user:secret@");
  std::vector<Result<Response>> answers;
  testing::RunTask([&]() -> Task<void> {
    Request post{.method = "POST", .url = base_ + "/echo", .body = "payload"};
    post.headers.Set("Content-Type", "text/plain");
    answers.push_back(co_await client.Do(std::move(post)));
    answers.push_back(co_await client.Get(Context(), with_credentials + "/hello"));
    answers.push_back(co_await client.Get(Context(), base_ + "/echo"));
  }());
  ASSERT_EQ(answers.size(), 3u);
  for (auto& answer : answers) ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answers[0]->body, "POST payload");
  EXPECT_EQ(answers[2]->body, "GET ");
  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].headers.Get("Authorization"), "Basic dXNlcjpzZWNyZXQ=");
  for (const char* field : {"Authorization", "Content-Type", "Accept", "Expect"}) {
    EXPECT_FALSE(seen[2].headers.Get(field)) << field;
  }
}

TEST_P(RemoteTest, SkipTableLeavesOutWholePathsByStatus) {
  struct Case {
    std::string path;
    SkipPaths skip;
    bool logged;
  };
  std::vector<Case> cases = {
      {"/metrics", {.all_statuses = {"/metrics"}}, false},
      // Compared decoded.
      {"/%6Detrics", {.all_statuses = {"/metrics"}}, false},
      {"/status/500", {.all_statuses = {"/status/500"}}, false},
      {"/status/200", {.ok_status = {"/status/200"}}, false},
      {"/status/503", {.ok_status = {"/status/503"}}, true},
      // In both lists: skipped on 200 only.
      {"/status/404", {.ok_status = {"/status/404"}, .all_statuses = {"/status/404"}}, true},
      {"/hello", {.ok_status = {"/hello"}, .all_statuses = {"/hello"}}, false},
      // Whole paths, case-sensitive.
      {"/hello", {.all_statuses = {"/hell", "/HELLO", "/hello/"}}, true},
  };
  for (const Case& c : cases) {
    RecordingLogger logger;
    Client client = MakeClient({.logger = &logger, .skip_paths = c.skip});
    auto answer = Await(client.Get(Context(), base_ + c.path + "?q=1"));
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(logger.Lines().size(), c.logged ? 1u : 0u) << c.path;
  }
}

// A peer that takes the connection and reads the request but never answers.
class SilentPeer {
 public:
  SilentPeer() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {}

  std::string Url() const {
    return fmt::format("http://127.0.0.1:{}/api/health-check", acceptor_.local_endpoint().port());
  }

  // Runs `on_request` once the request has arrived, then reports whether the client closed the
  // connection afterwards.
  std::future<bool> Serve(std::function<void()> on_request) {
    return std::async(std::launch::async, [this, on_request = std::move(on_request)] {
      asio::ip::tcp::socket socket = acceptor_.accept();
      std::string request;
      asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n");
      on_request();
      boost::system::error_code ec;
      char byte;
      socket.read_some(asio::buffer(&byte, 1), ec);
      return ec == asio::error::eof || ec == asio::error::connection_reset;
    });
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

TEST_P(RemoteTest, CancellingTheCallersContextAbortsTheExchangeAtOnce) {
  SilentPeer peer;
  auto [ctx, cancel] = context::WithCancel(Context());
  auto closed = peer.Serve([cancel = cancel] { cancel(); });
  Client client = MakeClient();
  auto answer = Await(client.Get(ctx, peer.Url()));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(errors::Is(answer.error(), context::Canceled())) << answer.error().Text();
  EXPECT_EQ(answer.error().Text(), "tools logger NewTransport RoundTrip failed: context canceled");
  EXPECT_TRUE(closed.get());
  EXPECT_TRUE(logger_.Lines().empty());
}

TEST_P(RemoteTest, DeadlineOfTheCallersContextBoundsTheExchange) {
  SilentPeer peer;
  auto closed = peer.Serve([] {});
  auto [ctx, cancel] = context::WithTimeout(Context(), 100ms);
  Client client = MakeClient();
  auto answer = Await(client.Get(ctx, peer.Url()));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(errors::Is(answer.error(), context::DeadlineExceeded())) << answer.error().Text();
  EXPECT_TRUE(closed.get());

  auto [over, cancel_over] = context::WithDeadline(Context(), Context::Clock::now() - 1s);
  auto late = Await(client.Get(over, base_ + "/hello"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), context::DeadlineExceeded()));
}

// A peer that answers with bytes given in advance: the i-th request it reads, on whichever
// connection, gets answers[i], and the connection is closed after it when that answer says so.
// Connections are taken one at a time.
class ScriptedPeer {
 public:
  struct Answer {
    std::string bytes;
    bool close = true;
  };

  explicit ScriptedPeer(std::vector<Answer> answers)
      : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}),
        serving_(std::async(std::launch::async,
                            [this, answers = std::move(answers)] { Serve(answers); })) {}
  ~ScriptedPeer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    serving_.get();
  }

  std::string Url() const {
    return fmt::format("http://127.0.0.1:{}/x", acceptor_.local_endpoint().port());
  }
  int Connections() const { return connections_; }

 private:
  void Serve(const std::vector<Answer>& answers) {
    size_t next = 0;
    while (next < answers.size()) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      ++connections_;
      std::string buffer;
      while (next < answers.size()) {
        asio::read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
        if (ec) break;
        buffer.erase(0, buffer.find("\r\n\r\n") + 4);
        const Answer& answer = answers[next++];
        asio::write(socket, asio::buffer(answer.bytes), ec);
        if (ec || answer.close) break;
      }
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> connections_ = 0;
  std::future<void> serving_;
};

TEST_P(RemoteTest, ReadsEveryFramingOfAnAnswerAndFailsOnBrokenOnes) {
  struct Case {
    std::string name;
    std::string method;
    std::string answer;
    // An answer's status line, or empty when the exchange must fail with `failure` in its text.
    std::string status;
    std::string body;
    std::string failure;
  };
  std::vector<Case> cases = {
      {"chunked", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       "200 OK", "hello world"},
      {"ends with the connection", "GET", "HTTP/1.0 200 OK\r\nX-Kind: old\r\n\r\nuntil the end",
       "200 OK", "until the end"},
      {"interim answer first", "GET",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       "201 Created", "ok"},
      {"no reason phrase", "GET", "HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n", "404 Not Found",
       ""},
      {"head reads no body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "200 OK", ""},
      {"nothing", "GET", "", "", "", "Empty reply from server"},
      {"cut short", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "", "",
       "transfer closed"},
      {"not http", "GET", "SSH-2.0-OpenSSH\r\n\r\n", "", "", ""},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer({{c.answer}});
    Client client{.transport = Network()};
    auto answer = Await(client.Do({.method = c.method, .url = peer.Url()}));
    if (c.status.empty()) {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_THAT(answer.error().Text(), HasSubstr(c.failure)) << c.name;
      continue;
    }
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().Text();
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->body, c.body) << c.name;
    EXPECT_FALSE(answer->headers.Get("X-Interim")) << c.name;
  }
}

TEST_P(RemoteTest, AKeptConnectionThatThePeerClosedIsReplacedWithoutAnError) {
  // The first answer promises to keep the connection, then the peer closes it.
  ScriptedPeer peer({{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none", true},
                     {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo", true}});
  Client client{.transport = Network()};
  std::vector<Result<Response>> answers;
  testing::RunTask([&]() -> Task<void> {
    answers.push_back(co_await client.Get(Context(), peer.Url()));
    // Lets the peer's close arrive first.
    asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
    co_await pause.async_wait(asio::use_awaitable);
    answers.push_back(co_await client.Get(Context(), peer.Url()));
  }());
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0]) << answers[0].error().Text();
  ASSERT_TRUE(answers[1]) << answers[1].error().Text();
  EXPECT_EQ(answers[1]->body, "two");
  EXPECT_EQ(peer.Connections(), 2);
}

TEST_P(RemoteTest, StreamHandsOnEachPieceAsItArrivesUntilTheEndTheSinkOrTheContextStopsIt) {
  asio::io_context peer_io;
  asio::ip::tcp::acceptor acceptor(peer_io, {asio::ip::address_v4::loopback(), 0});
  const std::string url =
      fmt::format("http://127.0.0.1:{}/events", acceptor.local_endpoint().port());
  // Each stream's first chunk ends exactly at its framing; the rest of the first two follows only
  // once the client has shown that it took the first. The third waits for the client to leave.
  constexpr int kStreams = 3;
  std::vector<std::promise<void>> seen(kStreams);
  std::atomic<int> late = 0;
  std::atomic<bool> left = false;
  auto peer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kStreams; ++i) {
      asio::ip::tcp::socket socket(peer_io);
      acceptor.accept(socket);
      std::string request;
      boost::system::error_code ec;
      asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", ec);
      asio::write(socket,
                  asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nConnection: close\r\n"
                                                "Transfer-Encoding: chunked\r\n\r\n4\r\none\n\r\n")),
                  ec);
      if (i == 2) {
        char byte;
        socket.read_some(asio::buffer(&byte, 1), ec);
        left = ec == asio::error::eof || ec == asio::error::connection_reset;
        continue;
      }
      if (seen[i].get_future().wait_for(5s) != std::future_status::ready) ++late;
      asio::write(socket, asio::buffer(std::string_view("4\r\ntwo\n\r\n0\r\n\r\n")), ec);
    }
  });
  auto transport = Network();

  std::string whole;
  auto ended = Await(transport->Stream({.url = url}, [&](std::string_view piece) {
    if (whole.size() < 4 && whole.size() + piece.size() >= 4) seen[0].set_value();
    whole += piece;
    return true;
  }));
  ASSERT_TRUE(ended) << ended.error().Text();
  EXPECT_EQ(ended->status_code, 200u);
  EXPECT_EQ(whole, "one\ntwo\n");
  EXPECT_TRUE(ended->body.empty());

  std::string first;
  auto stopped = Await(transport->Stream({.url = url}, [&](std::string_view piece) {
    first += piece;
    if (first.size() < 4) return true;
    seen[1].set_value();
    return false;
  }));
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(first, "one\n");

  auto [ctx, cancel] = context::WithCancel(Context());
  auto cancelled = Await(transport->Stream({.context = ctx, .url = url},
                                           [cancel = cancel](std::string_view) {
                                             cancel();
                                             return true;
                                           }));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errors::Is(cancelled.error(), context::Canceled())) << cancelled.error().Text();
  peer.get();
  EXPECT_EQ(late, 0) << "a piece reached the sink only after the rest of the stream";
  EXPECT_TRUE(left);

  // A layer without streaming of its own hands the whole body over in one piece.
  auto layer = std::make_shared<RoundTripper>([](Request) -> Task<Result<Response>> {
    co_return Response{.status_code = 200, .body = "all at once"};
  });
  std::vector<std::string> pieces;
  auto layered = Await(layer->Stream({}, [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  }));
  ASSERT_TRUE(layered);
  EXPECT_THAT(pieces, ::testing::ElementsAre("all at once"));
  EXPECT_TRUE(layered->body.empty());
}

// This process's client-side connections to `port` that are established, from the kernel's
// table. The table holds every process's sockets (other tests run beside this one), so only
// the sockets among this process's descriptors count.
int EstablishedTo(uint16_t port) {
  std::set<std::string> own;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[") && target.ends_with("]")) {
      own.insert(target.substr(8, target.size() - 9));
    }
  }
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "01" && remote.ends_with(fmt::format(":{:04X}", port)) && own.contains(inode)) {
      ++count;
    }
  }
  return count;
}

TEST_P(RemoteTest, KeepsAtMostAHundredConnectionsOpenAfterUse) {
  // All 150 start before any ends, so each opens a connection of its own.
  asio::io_context io;
  EXPECT_EQ(HelloAtOnce(Client{.transport = Network()}, 150, io), 150);
  const auto port = static_cast<uint16_t>(std::stoi(base_.substr(base_.rfind(':') + 1)));
  EXPECT_EQ(EstablishedTo(port), int(kMaxIdleConnections));
}

TEST_P(RemoteTest, AnAnswerBodyPastTheBoundFailsTheExchangeWhateverItsFraming) {
  constexpr int64_t kBound = 16;
  const std::string sixteen(16, 'a');
  const std::string seventeen(17, 'a');
  struct Case {
    std::string name;
    std::string answer;
    bool fits;
  };
  std::vector<Case> cases = {
      {"declared length at the bound",
       fmt::format("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{}", sixteen), true},
      // The peer sends no body at all: the exchange fails on the declaration alone.
      {"declared length past the bound", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n",
       false},
      {"chunks past the bound",
       fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{}\r\n1\r\nb\r\n"
                   "0\r\n\r\n",
                   sixteen),
       false},
      {"body up to the end of the connection past the bound",
       fmt::format("HTTP/1.0 200 OK\r\n\r\n{}", seventeen), false},
      {"redirect body past the bound",
       fmt::format("HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 17\r\n\r\n{}",
                   seventeen),
       false},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer({{c.answer}});
    Client client{.transport = Network({.max_body_size = kBound})};
    auto answer = Await(client.Get(Context(), peer.Url()));
    if (c.fits) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().Text();
      EXPECT_EQ(answer->body, sixteen) << c.name;
      continue;
    }
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().Text(), "response body larger than 16 bytes") << c.name;
  }
}

TEST_P(RemoteTest, AllowedNetworksAreCheckedOnEveryConnectionAfterNameResolution) {
  const std::string port = base_.substr(base_.rfind(':') + 1);
  // A peer on 127.0.0.1 that sends its client on to 127.0.0.2.
  ScriptedPeer away({{fmt::format("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.2:{}/hello\r\n"
                                  "Content-Length: 0\r\n\r\n",
                                  port)}});
  struct Case {
    std::string name;
    std::string allowed;
    std::string url;
    std::string refused;  // the address named in the error; empty: the exchange succeeds
  };
  std::vector<Case> cases = {
      {"allowed address", "10.0.0.0/8, 127.0.0.1/32", base_ + "/hello", ""},
      {"address outside", "127.0.0.2/32", base_ + "/hello", "127.0.0.1"},
      {"name resolved to an address outside", "127.0.0.2/32, ::2/128",
       fmt::format("http://localhost:{}/hello", port), "connection to "},
      {"redirect to an address outside", "127.0.0.1/32", away.Url(), "127.0.0.2"},
  };
  for (const Case& c : cases) {
    auto allowed = Networks::Parse(c.allowed);
    ASSERT_TRUE(allowed) << c.name;
    Client client = MakeClient();
    client.transport = NewTransport(Network({.allowed_networks = *allowed}), {.logger = &logger_});
    auto answer = Await(client.Get(Context(), c.url));
    if (c.refused.empty()) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().Text();
      EXPECT_EQ(answer->body, "hello") << c.name;
      continue;
    }
    ASSERT_FALSE(answer) << c.name;
    EXPECT_THAT(answer.error().Text(), HasSubstr(c.refused)) << c.name;
    EXPECT_THAT(answer.error().Text(),
                HasSubstr("refused: the address is not in the allowed networks"))
        << c.name;
  }
}

TEST_P(RemoteTest, EveryHopCarriesTheViaMarkAfterTheCallersEntries) {
  Client client{.transport = NewViaTransport(Network(), "discovery-0123456789abcdef")};
  ASSERT_TRUE(Await(client.Get(Context(), base_ + "/redirect/1")));
  Request request{.method = "GET", .url = base_ + "/hello"};
  request.headers.Add("Via", "1.0 first");
  request.headers.Add("via", "1.1 second (comment, with a comma)");
  ASSERT_TRUE(Await(client.Do(request)));

  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i].headers.Values("Via"),
              std::vector<std::string_view>{"1.1 discovery-0123456789abcdef"})
        << i;
  }
  EXPECT_EQ(seen[2].headers.Values("Via"),
            std::vector<std::string_view>{
                "1.0 first, 1.1 second (comment, with a comma), 1.1 discovery-0123456789abcdef"});
}

TEST_P(RemoteTest, APasswordInTheUrlIsSentButNeverWrittenDown) {
  const std::string port = base_.substr(base_.rfind(':') + 1);
  Client client = MakeClient();
  auto answer = Await(client.Get(Context(), fmt::format("http://user:s3cret@127.0.0.1:{}/hello", port)));
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(SeenRequests().at(0).headers.Get("Authorization"), "Basic dXNlcjpzM2NyZXQ=");
  EXPECT_THAT(logger_.Lines().at(0).message,
              HasSubstr(fmt::format("URL=http://user:xxxxx@127.0.0.1:{}/hello", port)));
  EXPECT_THAT(Spans().at(0).attributes,
              ::testing::Contains(tracing::KeyValue{
                  "http.url", fmt::format("http://user:xxxxx@127.0.0.1:{}/hello", port)}));

  auto broken = Await(client.Get(Context(), "http://user:s3cret@127.0.0.1/a b"));
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Text(), HasSubstr("user:xxxxx@"));
  for (const auto& span : Spans()) {
    for (const auto& attribute : span.attributes) {
      EXPECT_THAT(tracing::AttributeText(attribute.value), ::testing::Not(HasSubstr("s3cret")));
    }
  }
  for (const auto& line : logger_.Lines()) {
    EXPECT_THAT(line.message, ::testing::Not(HasSubstr("s3cret")));
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, RemoteTest, ::testing::Values("plain", "curl"),
                         [](const auto& info) { return info.param; });

TEST(LoggingLayer, DefaultLinePrintsTheFieldsInOrderAndEmptyBodiesAddNoPart) {
  auto inner = std::make_shared<RoundTripper>([](Request) -> Task<Result<Response>> {
    co_return Response{.status_code = 201, .status = "201 Created"};
  });
  RecordingLogger logger;
  auto plain = NewTransport(inner, {.logger = &logger});
  Request request{.method = "PUT", .url = "http://h/p", .host = "other"};
  request.headers.Set("Content-Type", "application/json");
  ASSERT_TRUE(Await(plain->RoundTrip(request)));
  EXPECT_THAT(logger.Lines().at(0).message,
              MatchesRegex("\\{other  http://h/p application/json PUT 201 Created 201  [0-9]+\\}"));

  auto formatted = NewTransport(
      inner, {.logger = &logger, .formatter = FormatOutgoingRequest, .with_response = true});
  ASSERT_TRUE(Await(formatted->RoundTrip(request)));
  EXPECT_THAT(logger.Lines().at(1).message, ::testing::Not(HasSubstr("ResponseBody")));

  EXPECT_EQ(NewTransport(inner, {}), inner);
}

TEST(LoggingLayer, CapturesNoBodyPastItsBound) {
  auto inner = std::make_shared<RoundTripper>([](Request) -> Task<Result<Response>> {
    co_return Response{.status_code = 200, .status = "200 OK", .body = std::string(17, 'a')};
  });
  RecordingLogger logger;
  auto bounded =
      NewTransport(inner, {.logger = &logger, .with_response = true, .max_body_size = 16});
  auto answer = Await(bounded->RoundTrip({.url = "http://h/p"}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Text(),
            "tools logger NewTransport ReadAll failed: response body larger than 16 bytes");
  EXPECT_TRUE(logger.Lines().empty());
  // Without capture the layer takes no body, so it bounds none.
  auto plain = NewTransport(inner, {.logger = &logger, .max_body_size = 16});
  EXPECT_TRUE(Await(plain->RoundTrip({.url = "http://h/p"})));
}

TEST(RedactUrl, WritesThePasswordAsXsAndLeavesTheRestAlone) {
  struct Case {
    std::string_view url;
    std::string_view written;
  };
  constexpr Case kCases[] = {
      {"http://user:pass@host:80/p?q=1#f", "http://user:xxxxx@host:80/p?q=1#f"},
      {"https://u:p%40ss@h/", "https://u:xxxxx@h/"},
      {"http://u:p:a:ss@h", "http://u:xxxxx@h"},
      {"http://u:p@ss@h/x", "http://u:xxxxx@h/x"},  // the last "@" ends the user information
      {"//u:p@h/x", "//u:xxxxx@h/x"},
      {"http://user@host/", "http://user@host/"},  // no password
      {"http://user:@host/", "http://user:@host/"},
      {"http://host/a@b:c", "http://host/a@b:c"},  // an "@" in the path is no user information
      {"http://u:p@[::1:80/broken", "http://u:xxxxx@[::1:80/broken"},
      {"mailto:a:b@c", "mailto:a:b@c"},
      {"", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(RedactUrl(c.url), c.written) << c.url;
}

TEST(Networks, ParsesBlocksOfBothFamiliesAndChecksAddressesAgainstThem) {
  auto networks = Networks::Parse(" 10.0.0.0/8 ,127.0.0.1, 192.168.1.77/24,fd00::/8, ::1");
  ASSERT_TRUE(networks) << networks.error().Text();
  EXPECT_FALSE(networks->AllowsAny());
  struct Case {
    std::string_view address;
    bool allowed;
  };
  constexpr Case kCases[] = {
      {"10.255.1.2", true},     {"11.0.0.1", false},      {"127.0.0.1", true},
      {"127.0.0.2", false},     {"192.168.1.1", true},    {"192.168.2.1", false},
      {"fd12::1", true},        {"fe80::1", false},       {"::1", true},
      {"::ffff:10.1.1.1", true},  // an IPv4 address written as IPv6
      {"::ffff:11.1.1.1", false}, {"::a00:1", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(networks->Allows(asio::ip::make_address(c.address)), c.allowed) << c.address;
  }
  for (std::string_view any : {"", "  "}) {
    auto empty = Networks::Parse(any);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->AllowsAny());
    EXPECT_TRUE(empty->Allows(asio::ip::make_address("203.0.113.9")));
  }
  auto everything = Networks::Parse("0.0.0.0/0");
  ASSERT_TRUE(everything);
  EXPECT_TRUE(everything->Allows(asio::ip::make_address("203.0.113.9")));
  EXPECT_FALSE(everything->Allows(asio::ip::make_address("2001:db8::1")));

  for (std::string_view invalid :
       {"10.0.0.0/8,", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0/8",
        "example.com/8", "fe80::1%1/64", "10.0.0.0/8,,::1"}) {
    auto refused = Networks::Parse(invalid);
    ASSERT_FALSE(refused) << invalid;
    EXPECT_THAT(refused.error().Text(), StartsWith("invalid network \"")) << invalid;
  }
}

}  // namespace
}  // namespace tools::remote

namespace tools::remote {
namespace {

// An "https" peer whose authority the system does not know: verified against the configured
// file, refused like any transport failure without it or with another authority's.
TEST(RemoteTls, ChecksThePeersCertificateAgainstTheConfiguredAuthorities) {
  testing::TestCertificates certificates;
  const auto peer_pair = certificates.Issue("peer");
  const auto other = certificates.Issue("other");
  auto tls = http_server::TlsCredentials::Load(peer_pair.cert_file, peer_pair.key_file);
  ASSERT_TRUE(tls) << tls.error().Text();
  auto server = http_server::NewServer(
      [](http::Request&, http::Response& response) -> http::Task<> {
        response.body = "secure";
        co_return;
      },
      {.address = "127.0.0.1:0", .threads = 1, .tls = *tls});
  ASSERT_TRUE(server->Listen());
  auto serving = std::async(std::launch::async, [&] { return server->Serve(Context()); });
  const std::string url = fmt::format("https://{}/x", server->ListenAddress());

  const struct {
    std::string ca_file;
    bool verifies;
  } kCases[] = {{peer_pair.ca_file, true}, {"", false}, {other.ca_file, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ca_file);
    auto transport = NewNetworkTransport({.ca_file = c.ca_file});
    auto answer = Await(transport->RoundTrip({.url = url}));
    if (c.verifies) {
      ASSERT_TRUE(answer) << answer.error().Text();
      EXPECT_EQ(answer->status_code, 200u);
      EXPECT_EQ(answer->body, "secure");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_THAT(answer.error().Text(), HasSubstr("certificate"));
    }
  }
  auto [scope, cancel] = context::WithTimeout(Context(), 10s);
  ASSERT_TRUE(server->Shutdown(scope));
  serving.get();
}

}  // namespace
}  // namespace tools::remote
