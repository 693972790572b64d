#include "tools/http/server/server.h"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/context/await.h"
#include "tools/testing/http_client.h"

namespace tools::http_server {
namespace {

using namespace std::chrono_literals;
using tools::testing::Fetch;
using tools::testing::HttpConnection;

// A handler that blocks its thread until the test lets it go; tests run two server threads so the
// other one keeps serving.
struct Gate {
  std::promise<void> entered;
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
};

class ServerTest : public ::testing::Test {
 protected:
  void Start(http::Handler handler, Options options = {}) {
    options.address = "127.0.0.1:0";
    if (options.threads == 0) options.threads = 2;
    server_ = NewServer(std::move(handler), options);
    ASSERT_TRUE(server_->Listen());
    address_ = server_->ListenAddress();
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(base_); });
  }

  void TearDown() override {
    if (!server_) return;
    auto [scope, cancel] = context::WithTimeout(Context(), 10s);
    (void)server_->Shutdown(scope);
    if (serving_.valid()) serving_.get();
  }

  Context base_ = context::WithValue(Context(), "run", std::string("run scope"));
  std::unique_ptr<Server> server_;
  std::string address_;
  std::future<Status> serving_;
};

http::Task<> Echo(http::Request& request, http::Response& response) {
  const auto* run = request.context.ValueAs<std::string>("run");
  response.headers.Set("Content-Type", "text/plain");
  response.body = request.method + " " + request.path + " ?" + request.query + " " +
                  std::string(request.headers.Get("X-Test").value_or("-")) + " " + request.body +
                  " " + (run ? *run : "no run scope");
  co_return;
}

TEST_F(ServerTest, AnswersSeveralRequestsOnOneKeptAliveConnection) {
  Start(Echo);
  auto connection = HttpConnection::Dial(address_);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->Send("GET /a/b?x=1 HTTP/1.1\r\nHost: t\r\nX-Test: one\r\n\r\n"));
  auto first = connection->Read();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->status, 200u);
  EXPECT_EQ(first->body, "GET /a/b ?x=1 one  run scope");
  EXPECT_TRUE(first->headers.Get("Date"));

  ASSERT_TRUE(connection->Send("POST /c HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"));
  auto second = connection->Read();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->body, "POST /c ? - hello run scope");
}

TEST_F(ServerTest, RequestScopeIsAChildOfTheBaseAndEndsWithTheRequest) {
  std::promise<Context> seen;
  Start([&](http::Request& request, http::Response&) -> http::Task<> {
    seen.set_value(request.context);
    co_return;
  });
  ASSERT_TRUE(Fetch(address_, "GET", "/"));
  Context scope = seen.get_future().get();
  EXPECT_NE(scope.ValueAs<std::string>("run"), nullptr);
  EXPECT_TRUE(scope.IsDone());
}

TEST_F(ServerTest, RefusesAnOversizedHeaderBlockWith431BeforeTheHandler) {
  std::atomic<int> calls = 0;
  Start(
      [&](http::Request&, http::Response&) -> http::Task<> {
        ++calls;
        co_return;
      },
      {.max_header_bytes = 4096});
  auto refused = Fetch(address_, "GET", "/", {{"X-Big", std::string(8192, 'a')}});
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->status, 431u);
  EXPECT_EQ(calls, 0);

  auto accepted = Fetch(address_, "GET", "/", {{"X-Big", std::string(2048, 'a')}});
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(accepted->status, 200u);
  EXPECT_EQ(calls, 1);
}

// The header block arrives in pieces far below the limit, each cut one byte into a line so that
// the parser takes every whole line at once; together they are far above the limit.
TEST_F(ServerTest, RefusesAHeaderBlockOverTheLimitThatArrivesInSmallPieces) {
  std::atomic<int> calls = 0;
  Start(
      [&](http::Request& request, http::Response&) -> http::Task<> {
        if (request.path != "/pace") ++calls;
        co_return;
      },
      {.max_header_bytes = 64 << 10, .threads = 1});
  auto connection = HttpConnection::Dial(address_);
  ASSERT_TRUE(connection);
  // A request on a second connection of the same server thread after each piece: the server has
  // read the piece when the answer comes, so pieces never merge into one read.
  auto pacer = HttpConnection::Dial(address_);
  ASSERT_TRUE(pacer);

  constexpr std::size_t kLine = 128;
  std::string header = "GET / HTTP/1.1\r\nX-Pad: ";
  header += std::string(kLine - header.size() - 2, 'p') + "\r\n";
  for (std::size_t i = 1; header.size() < (512u << 10); ++i) {
    std::string name = fmt::format("X-Fill-{:05}: ", i);
    header += name + std::string(kLine - name.size() - 2, 'f') + "\r\n";
  }
  header += "\r\n";
  constexpr std::size_t kPiece = 32 * kLine;
  for (std::size_t at = 0; at < header.size();) {
    std::size_t end = std::min(header.size(), at == 0 ? kPiece + 1 : at + kPiece);
    if (!connection->Send(std::string_view(header).substr(at, end - at))) break;
    at = end;
    ASSERT_TRUE(pacer->Send("GET /pace HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(pacer->Read());
  }
  auto reply = connection->Read();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 431u);
  EXPECT_EQ(calls, 0);
}

TEST_F(ServerTest, TakesSingleHeaderFieldsOfAnySizeWithinTheLimit) {
  Start(Echo, {.max_header_bytes = 1 << 20});
  auto reply = Fetch(address_, "GET", "/", {{"X-Test", std::string(300000, 'v')}});
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 200u);
  EXPECT_NE(reply->body.find(" " + std::string(300000, 'v') + " "), std::string::npos);
}

// The fields after the last chunk (a trailer) passed none of the checks a header passes on its
// way, a proxy's or the header limit: the handlers never take them for headers.
TEST_F(ServerTest, ReadsChunkedBodies) {
  Start(Echo);
  auto connection = HttpConnection::Dial(address_);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(
      connection->Send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3\r\nhel\r\n2\r\nlo\r\n0\r\nX-Test: trailer\r\n\r\n"));
  auto reply = connection->Read();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "POST /c ? - hello run scope");
}

TEST_F(ServerTest, AsksForTheBodyOnceWhenTheClientExpectsContinue) {
  Start(Echo);
  auto connection = HttpConnection::Dial(address_);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(
      connection->Send("POST /c HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
                       "Expect: 100-continue\r\n\r\n"));
  auto interim = connection->Read();
  ASSERT_TRUE(interim) << interim.error().Text();
  EXPECT_EQ(interim->status, 100u);
  ASSERT_TRUE(connection->Send("hel"));
  ASSERT_TRUE(connection->Send("lo"));
  auto reply = connection->Read();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, "POST /c ? - hello run scope");
}

TEST_F(ServerTest, RefusesABodyOverTheLimitWith413WithoutWaitingForIt) {
  std::atomic<int> calls = 0;
  Start(
      [&](http::Request&, http::Response&) -> http::Task<> {
        ++calls;
        co_return;
      },
      {.max_body_bytes = 16,
       .body_too_large = [](http::Request& request, http::Response& response) {
         response.body = "too large for " + request.target;
       }});
  auto connection = HttpConnection::Dial(address_);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->Send("POST /c HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n"));
  auto reply = connection->Read();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 413u);
  EXPECT_EQ(reply->body, "too large for /c");
  EXPECT_EQ(reply->headers.Get("Connection"), "close");
  EXPECT_EQ(calls, 0);
}

TEST_F(ServerTest, HandsOnlyTheBodiesThatItsFilterKeeps) {
  Start(Echo, {.keeps_body = [](const http::Request& request) { return request.path == "/keep"; }});
  auto connection = HttpConnection::Dial(address_);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(
      connection->Send("POST /drop HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nlost"
                       "POST /keep HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nkept"));
  auto dropped = connection->Read();
  ASSERT_TRUE(dropped) << dropped.error().Text();
  EXPECT_EQ(dropped->body, "POST /drop ? -  run scope");
  auto kept = connection->Read();
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->body, "POST /keep ? - kept run scope");
}

TEST_F(ServerTest, WritesASharedBody) {
  auto shared = std::make_shared<const std::string>("static content");
  Start([&](http::Request&, http::Response& response) -> http::Task<> {
    response.shared_body = shared;
    co_return;
  });
  auto reply = Fetch(address_, "GET", "/");
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "static content");
  EXPECT_EQ(reply->headers.Get("Content-Length"), "14");
}

// While every connection runs a handler, the client past the cap is connected by the kernel but
// not accepted: it gets its answer once the busy connection has answered and can make room.
TEST_F(ServerTest, LeavesConnectionsPastTheCapWaitingWhileEveryOneIsBusy) {
  Gate gate;
  Start(
      [&](http::Request& request, http::Response& response) -> http::Task<> {
        if (request.path == "/slow") {
          gate.entered.set_value();
          gate.release.wait();
        }
        co_await Echo(request, response);
      },
      {.max_connections = 1});
  // Connections are dealt to the two threads in turn: after this one the busy connection blocks
  // the thread that does not accept, so the acceptor sees it busy.
  ASSERT_TRUE(Fetch(address_, "GET", "/"));
  auto first = HttpConnection::Dial(address_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  gate.entered.get_future().wait();

  auto waiting = HttpConnection::Dial(address_, 1s);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->Send("GET /second HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_FALSE(waiting->Read());  // nobody reads it within the second

  gate.released.set_value();
  ASSERT_TRUE(first->Read());
  auto second = waiting->Read();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->status, 200u);
  EXPECT_THAT(second->body, ::testing::StartsWith("GET /second "));
  EXPECT_TRUE(first->WaitClosed());  // idle now, it made room
}

// At the cap each new client closes the connection idle longest, counted from its accept or its
// last answer; a header block trickling in is no activity.
TEST_F(ServerTest, ClosesTheConnectionIdleLongestForANewClientAtTheCap) {
  Start(Echo, {.max_connections = 3});
  auto request = [](HttpConnection& connection, std::string_view path) {
    ASSERT_TRUE(connection.Send(fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n\r\n", path)));
    auto reply = connection.Read();
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_THAT(reply->body, ::testing::StartsWith("GET " + std::string(path) + " "));
  };
  auto a = HttpConnection::Dial(address_);
  auto b = HttpConnection::Dial(address_);
  auto c = HttpConnection::Dial(address_);
  ASSERT_TRUE(a && b && c);
  request(*c, "/c");  // all three accepted, in this order
  request(*a, "/a");  // idle since now: c and b are older
  ASSERT_TRUE(b->Send("GET /b HTTP/1.1\r\nHo"));

  auto d = HttpConnection::Dial(address_);
  ASSERT_TRUE(d);
  EXPECT_TRUE(b->WaitClosed());
  request(*d, "/d");

  auto e = HttpConnection::Dial(address_);
  ASSERT_TRUE(e);
  EXPECT_TRUE(c->WaitClosed());
  request(*e, "/e");
  request(*a, "/a-again");
  request(*d, "/d-again");
}

// The header limit runs from the accept for a connection's first request and from the first
// byte for a later one; waiting for that byte is bound by the idle limit instead.
TEST_F(ServerTest, ClosesAConnectionWhoseHeaderBlockIsNotCompleteInTime) {
  Start(Echo, {.header_timeout = 1s, .idle_timeout = 60s});
  struct Case {
    std::string name;
    bool answered_before;  // a first request was answered on the connection
    std::string sent;
  };
  for (const Case& c : {Case{"nothing", false, ""}, Case{"part of a header", false, "GET / HTT"},
                        Case{"part of a later header", true, "GET / HTTP/1.1\r\nHost"}}) {
    SCOPED_TRACE(c.name);
    auto connection = HttpConnection::Dial(address_, 20s);
    ASSERT_TRUE(connection);
    if (c.answered_before) {
      ASSERT_TRUE(connection->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
      ASSERT_TRUE(connection->Read());
    }
    if (!c.sent.empty()) {
      ASSERT_TRUE(connection->Send(c.sent));
    }
    auto closed = connection->WaitClosed();
    EXPECT_TRUE(closed) << closed.error().Text();
  }
}

TEST_F(ServerTest, ClosesAKeptConnectionIdleForTooLongButNotAFreshOne) {
  Start(Echo, {.header_timeout = 60s, .idle_timeout = 1s});
  auto kept = HttpConnection::Dial(address_, 20s);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(kept->Read());
  auto closed = kept->WaitClosed();
  EXPECT_TRUE(closed) << closed.error().Text();

  // Its first request is due within the header limit only.
  auto fresh = HttpConnection::Dial(address_, 2s);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->WaitClosed());  // still open after two idle limits
  ASSERT_TRUE(fresh->Send("GET /late HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto reply = fresh->Read();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 200u);
}

TEST_F(ServerTest, ClosesAConnectionWhoseBodyIsNotCompleteInTime) {
  Start(Echo, {.header_timeout = 60s, .body_timeout = 1s});
  auto connection = HttpConnection::Dial(address_, 20s);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  auto closed = connection->WaitClosed();
  EXPECT_TRUE(closed) << closed.error().Text();
}

// Bodies in flight are bounded across connections: a declared length is taken as soon as its
// header block is complete (here before "100 Continue" goes out), a chunked body as it arrives.
TEST_F(ServerTest, AnswersABodyThatTheBudgetCannotHoldWith503) {
  Start(Echo, {.threads = 1, .max_pending_bytes = 10});
  auto holder = HttpConnection::Dial(address_);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Send(
      "POST /held HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = holder->Read();
  ASSERT_TRUE(interim) << interim.error().Text();
  ASSERT_EQ(interim->status, 100u);

  for (std::string framing : {"Content-Length: 5\r\n\r\nhello",
                              "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(framing);
    auto refused = HttpConnection::Dial(address_);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused->Send("POST /refused HTTP/1.1\r\nHost: t\r\n" + framing));
    auto reply = refused->Read();
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->status, 503u);
    EXPECT_EQ(reply->headers.Get("Retry-After"), "1");
    EXPECT_EQ(reply->headers.Get("Connection"), "close");
    EXPECT_EQ(reply->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }

  ASSERT_TRUE(holder->Send("12345678"));
  auto held = holder->Read();
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ(held->body, "POST /held ? - 12345678 run scope");
  // Given back once handled; a body larger than the whole bound still goes through alone.
  for (std::string body : {"hello", "a body of more than ten bytes"}) {
    auto reply = Fetch(address_, "POST", "/after", {}, body);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->status, 200u) << body;
  }
}

// A small receive buffer keeps most of an answer that the client does not take with the server.
constexpr int kSmallReceiveBuffer = 4096;

constexpr std::size_t kLargeAnswer = 32u << 20;

http::Task<> Sized(http::Request& request, http::Response& response) {
  if (request.path == "/large") {
    response.body.assign(kLargeAnswer, 'x');
  } else if (request.path == "/shared") {
    static const auto shared = std::make_shared<const std::string>(kLargeAnswer, 's');
    response.shared_body = shared;
  } else {
    response.body = "small";
  }
  co_return;
}

// Answers waiting to be written are bounded across connections: one that does not fit while
// another waits is refused, except a shared body; one is never refused while nothing waits.
TEST_F(ServerTest, ReplacesAnAnswerThatTheBudgetCannotHoldWith503) {
  Start(Sized, {.threads = 1, .max_pending_write_bytes = kLargeAnswer});
  {
    auto reader = HttpConnection::Dial(address_, 20s, kSmallReceiveBuffer);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->Send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_EQ(reader->Drain(1).value_or(0), 1u);  // it is being written

    struct Case {
      std::string path;
      unsigned status;
    };
    for (auto [path, status] : {Case{"/large", 503}, Case{"/small", 503}, Case{"/shared", 200}}) {
      auto reply = Fetch(address_, "GET", path);
      ASSERT_TRUE(reply) << reply.error().Text();
      EXPECT_EQ(reply->status, status) << path;
      if (status == 503) {
        EXPECT_EQ(reply->headers.Get("Retry-After"), "1");
        EXPECT_EQ(reply->body, "503 Service Unavailable");
      }
    }
  }
  // Closing the slow reader's connection gives its answer's bytes back.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  unsigned status = 0;
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    auto reply = Fetch(address_, "GET", "/small");
    ASSERT_TRUE(reply) << reply.error().Text();
    status = reply->status;
  }
  EXPECT_EQ(status, 200u);
  auto large = Fetch(address_, "GET", "/large");
  ASSERT_TRUE(large) << large.error().Text();
  EXPECT_EQ(large->body.size(), kLargeAnswer);
}

// A client that takes no byte of its answer loses its connection after the stall limit, with no
// write limit set; one that keeps taking bytes is served to the end, however long it takes.
TEST_F(ServerTest, ClosesAConnectionWhoseClientStopsTakingItsAnswer) {
  Start(Sized, {.threads = 1, .stall_timeout = 2s, .max_pending_write_bytes = kLargeAnswer});
  auto stalled = HttpConnection::Dial(address_, 20s, kSmallReceiveBuffer);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->Send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_EQ(stalled->Drain(1).value_or(0), 1u);
  // Its waiting answer refuses others until the connection is closed.
  auto refused = Fetch(address_, "GET", "/small");
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->status, 503u);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  unsigned status = 503;
  while (status == 503 && std::chrono::steady_clock::now() < deadline) {
    auto reply = Fetch(address_, "GET", "/small");
    ASSERT_TRUE(reply) << reply.error().Text();
    status = reply->status;
  }
  EXPECT_EQ(status, 200u);

  auto steady = HttpConnection::Dial(address_, 20s, kSmallReceiveBuffer);
  ASSERT_TRUE(steady);
  ASSERT_TRUE(steady->Send("GET /large HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  std::size_t taken = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t n; (n = steady->Drain(1 << 20).value_or(0)) > 0;) {
    taken += n;
    // Slower than the limit over the whole answer, never a whole limit without a byte.
    if (std::chrono::steady_clock::now() - start < 4s) std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(taken, kLargeAnswer);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ServerTest, AClientThatHangsUpEndsTheScopeOfItsRequest) {
  std::promise<bool> ended;
  Start([&](http::Request& request, http::Response&) -> http::Task<> {
    ended.set_value(co_await context::AwaitDone(request.context, 60s));
  });
  {
    auto connection = HttpConnection::Dial(address_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  auto scope_ended = ended.get_future();
  ASSERT_EQ(scope_ended.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(scope_ended.get());
}

// A hang-up ends the scope of a later request on a kept connection too, after requests whose
// handlers were watched and answered; the bytes of a pipelined request are no hang-up.
TEST_F(ServerTest, OnlyAHangUpEndsTheScopeOfALaterOrPipelinedRequest) {
  std::promise<bool> ended;
  Start([&](http::Request& request, http::Response& response) -> http::Task<> {
    const bool waits = request.path == "/wait";
    // Both suspend, so both are watched.
    bool done = co_await context::AwaitDone(request.context, waits ? 60s : 200ms);
    if (waits) ended.set_value(done);
    response.body = done ? "ended" : "went on";
  });
  {
    auto connection = HttpConnection::Dial(address_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(
        connection->Send("GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\n\r\n"));
    for (int i = 0; i < 2; ++i) {
      auto reply = connection->Read();
      ASSERT_TRUE(reply) << reply.error().Text();
      EXPECT_EQ(reply->body, "went on");
    }
    ASSERT_TRUE(connection->Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  auto scope_ended = ended.get_future();
  ASSERT_EQ(scope_ended.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(scope_ended.get());
}

TEST_F(ServerTest, CutsOffARequestThatOutlastsTheReadTimeout) {
  Start(Echo, {.read_timeout = 1s});
  auto connection = HttpConnection::Dial(address_);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->Send("GET / HTTP/1.1\r\nHost: t\r\n"));
  auto closed = connection->WaitClosed();
  EXPECT_TRUE(closed) << closed.error().Text();
}

TEST_F(ServerTest, AnswersAMalformedRequestWith400) {
  Start(Echo);
  auto connection = HttpConnection::Dial(address_);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->Send("GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto reply = connection->Read();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 400u);
}

// Without chunked as the last coding the body has no known end: what follows could be read as a
// request of its own.
TEST_F(ServerTest, RefusesARequestWhoseTransferCodingHidesTheBodysEnd) {
  std::atomic<int> calls = 0;
  Start([&](http::Request&, http::Response&) -> http::Task<> {
    ++calls;
    co_return;
  });
  for (std::string coding : {"gzip", "chunked, gzip", "identity"}) {
    SCOPED_TRACE(coding);
    auto connection = HttpConnection::Dial(address_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->Send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: " + coding +
                                 "\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto reply = connection->Read();
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->status, 400u);
    EXPECT_EQ(reply->headers.Get("Connection"), "close");
  }
  EXPECT_EQ(calls, 0);
}

// A handler that copies client input into a header must not let the client split the answer:
// a field that would not stay one line is answered 500, and the connection stays in step.
TEST_F(ServerTest, AnswersAHeaderThatWouldSplitTheAnswerWith500) {
  struct Case {
    std::string name, value;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"X-Echo", "plain value", 200u},
      {"X-Echo", "a\r\nInjected: yes", 500u},
      {"X-Echo", "a\nInjected: yes", 500u},
      {"X-Echo", "a\rInjected: yes", 500u},
      {"X-Echo", std::string("a\0Injected: yes", 16), 500u},
      {"X-Echo\r\nInjected", "yes", 500u},
      {"Injected: yes\r\nX-Echo", "a", 500u},
      {"X Echo", "a", 500u},
      {"", "a", 500u},
  };
  Start([&](http::Request& request, http::Response& response) -> http::Task<> {
    const Case& c = cases.at(std::stoul(request.path.substr(1)));
    response.headers.Set("Content-Type", "text/plain");
    response.headers.Add(c.name, c.value);
    response.body = "handled";
    co_return;
  });
  auto connection = HttpConnection::Dial(address_);
  ASSERT_TRUE(connection);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(connection->Send(fmt::format("GET /{} HTTP/1.1\r\nHost: t\r\n\r\n", i)));
    auto reply = connection->Read();
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->status, cases[i].status);
    EXPECT_FALSE(reply->headers.Get("Injected"));
    if (cases[i].status == 200u) {
      EXPECT_EQ(reply->headers.Get("X-Echo"), "plain value");
      EXPECT_EQ(reply->body, "handled");
    } else {
      EXPECT_EQ(reply->body, "500 Internal Server Error");
    }
  }
}

TEST_F(ServerTest, AHandlerThatThrowsLosesItsConnectionAndTheServerServesOn) {
  Start([](http::Request& request, http::Response& response) -> http::Task<> {
    if (request.path == "/boom") throw std::runtime_error("boom");
    co_await Echo(request, response);
  });
  auto connection = HttpConnection::Dial(address_);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->Send("GET /boom HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(connection->WaitClosed());
  auto next = Fetch(address_, "GET", "/fine");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndLetsTheRequestInFlightFinish) {
  Gate gate;
  Start([&](http::Request& request, http::Response& response) -> http::Task<> {
    if (request.path == "/slow") {
      gate.entered.set_value();
      gate.release.wait();
    }
    response.body = "done";
    co_return;
  });
  auto idle = HttpConnection::Dial(address_);
  ASSERT_TRUE(idle);
  auto busy = HttpConnection::Dial(address_);
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  gate.entered.get_future().wait();

  auto shutdown = std::async(std::launch::async, [&] { return server_->Shutdown(Context()); });
  auto served = serving_.get();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), ErrServerClosed());
  EXPECT_TRUE(idle->WaitClosed());

  gate.released.set_value();
  auto reply = busy->Read();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "done");
  EXPECT_EQ(reply->headers.Get("Connection"), "close");
  EXPECT_TRUE(shutdown.get());

  // Nothing is served any more: the connection is refused or closed unanswered.
  if (auto late = HttpConnection::Dial(address_)) {
    (void)late->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(late->WaitClosed());
  }
}

TEST_F(ServerTest, ShutdownWithoutConnectionsClosesTheListener) {
  Start(Echo);
  ASSERT_TRUE(Fetch(address_, "GET", "/"));
  ASSERT_TRUE(server_->Shutdown(Context()));
  // Refused, or closed unanswered; never left waiting.
  if (auto late = HttpConnection::Dial(address_, 5s)) {
    (void)late->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(late->WaitClosed());
  }
}

TEST_F(ServerTest, ShutdownGivesUpWithTheErrorOfItsScope) {
  Gate gate;
  Start([&](http::Request&, http::Response&) -> http::Task<> {
    gate.entered.set_value();
    gate.release.wait();
    co_return;
  });
  auto busy = HttpConnection::Dial(address_);
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  gate.entered.get_future().wait();

  auto [scope, cancel] = context::WithCancel(Context());
  cancel();
  auto shut = server_->Shutdown(scope);
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error(), context::Canceled());
  gate.released.set_value();
  EXPECT_TRUE(busy->Read());
}

TEST_F(ServerTest, ListenFailsWhenTheAddressIsTaken) {
  Start(Echo);
  auto second = NewServer(Echo, {.address = address_});
  auto listened = second->ListenAndServe(Context());
  ASSERT_FALSE(listened);
  EXPECT_EQ(listened.error().Text(), "listen tcp " + address_ + ": bind: Address already in use");

  auto bad = NewServer(Echo, {.address = "127.0.0.1:port"});
  EXPECT_FALSE(bad->Listen());
}

}  // namespace
}  // namespace tools::http_server
