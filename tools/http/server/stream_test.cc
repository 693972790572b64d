// Streamed answers (Response::stream) over real sockets: the framing a raw client and the
// outbound client read, HTTP/1.0, HEAD, TLS, and the ways a stream ends (its function returns, the
// client goes away, the server stops, the client takes nothing). Answers completed later
// (Response::later): what is written, and the ways the function ends.
#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tools/http/handler.h"
#include "tools/http/server/server.h"
#include "tools/remote/remote.h"
#include "tools/testing/http_client.h"
#include "tools/testing/run_task.h"
#include "tools/testing/test_certificates.h"

namespace tools::http_server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tools::testing::HttpConnection;

// What the stream function does.
enum class StreamBody {
  kPieces,  // writes "ab", nothing, "cde" and returns
  kIdle,    // writes nothing and waits a minute on a timer of its own
  kFlood,   // writes 64 KiB pieces until a write fails
};

// 64 << 10 is 65536 bytes, so the 64 << 20 cap checked after the flood equals 1024 full pieces.
constexpr std::size_t kFloodPiece = 64 << 10;
// Passed to Dial for each stream case, so that a client that stops reading leaves little room on
// its own side and the flood's writes soon have nowhere to go.
constexpr int kStreamReceiveBuffer = 4096;

// Runs one server on a loopback port with a thread of its own, and answers each request with a
// stream produced by Run. The handler captures `this`, so the object has to stay where it was
// built; the atomic and the const member rule out moving it.
class StreamServer {
 public:
  // The options are a copy: address and threads are overwritten here, while the rest, such as tls
  // and stall_timeout, stay as the case set them.
  StreamServer(StreamBody body, Options options) : body_(body) {
    options.address = "127.0.0.1:0";
    options.threads = 1;
    server_ = NewServer(
        [this](http::Request&, http::Response& response) -> http::Task<> {
          response.headers.Set("Content-Type", "text/plain");
          // The handler returns right after storing this function; the server calls it later, or
          // not at all for HEAD.
          response.stream = [this](http::ResponseStream& out) { return Run(out); };
          co_return;
        },
        options);
    // Listening has to come before the address is read, because port 0 leaves the choice of a free
    // port to the system.
    if (!server_->Listen()) throw std::runtime_error("listen failed");
    address_ = server_->ListenAddress();
    // Serve blocks until a shutdown, hence the separate thread.
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(Context()); });
  }
  // A case may already have called Stop, so this can be the second call. It has to finish before
  // the members go, since the handler and Run still use them.
  ~StreamServer() { (void)Stop(10s); }

  // The limit covers Shutdown; the wait for Serve to return after it has no limit of its own.
  Status Stop(std::chrono::seconds within) {
    auto [scope, cancel] = context::WithTimeout(Context(), within);
    Status stopped = server_->Shutdown(scope);
    // get() leaves the future invalid, so a second Stop skips it instead of waiting on a future
    // without state.
    if (serving_.valid()) serving_.get();
    return stopped;
  }

  const std::string& address() const { return address_; }
  // How the function ended; empty when it did not run (or end) within `wait`.
  std::string Ended(std::chrono::seconds wait = 20s) {
    if (ended_future_.wait_for(wait) != std::future_status::ready) return "";
    // get() uses up the result, so a value can be fetched once per server.
    return ended_future_.get();
  }

 private:
  http::Task<> Run(http::ResponseStream& out) {
    std::string ended;
    switch (body_) {
      case StreamBody::kPieces:
        // The empty piece must not produce a chunk: a chunk of size zero is the end mark of a
        // chunked body, and "cde" would then fall outside it.
        for (std::string_view piece : {"ab", "", "cde"}) {
          if (!co_await out.Write(piece)) break;
        }
        // Counts the payload without chunk framing: 2 + 0 + 3 gives "wrote 5".
        ended = fmt::format("wrote {}", out.BytesWritten());
        break;
      case StreamBody::kIdle: {
        // Nothing in this function cancels the timer, so an early end of the wait has to come from
        // the server. as_tuple hands the cancellation back as a value instead of an exception, and
        // the lines below can still report the cause.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 60s);
        (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        // A cause is set when the stream's scope was ended, by a hang-up or a shutdown; without
        // one the timer ran its full 60 seconds.
        const auto cause = out.Scope().Cause();
        ended = cause ? cause->Text() : "the minute passed";
        break;
      }
      case StreamBody::kFlood: {
        const std::string piece(kFloodPiece, 'x');
        // A failed Write is the one way out, so the server has to fail a write that makes no
        // progress or the function never ends.
        for (;;) {
          if (auto written = co_await out.Write(piece); !written) {
            ended = written.error().Text();
            break;
          }
        }
        // Bounded by what the kernel buffers, not by what the function offers.
        if (out.BytesWritten() > (64 << 20)) ended = "held too much";
        break;
      }
    }
    // The first run reports; a later request on the connection runs it again.
    if (!reported_.exchange(true)) ended_.set_value(ended);
  }

  const StreamBody body_;
  // Guards the promise: a second set_value would throw, and the kept-alive cases run the function
  // twice.
  std::atomic<bool> reported_ = false;
  std::promise<std::string> ended_;
  // Must stay below ended_, because members are initialised in the order of declaration.
  std::future<std::string> ended_future_ = ended_.get_future();
  std::unique_ptr<Server> server_;
  std::string address_;
  // Declared last and so destroyed first; a future from std::async waits in its destructor until
  // Serve has returned.
  std::future<Status> serving_;
};

constexpr std::string_view kGet = "GET /s HTTP/1.1\r\nHost: t\r\n\r\n";
// The exact bytes after the header block: "ab" as a chunk of 2, "cde" as a chunk of 3, then the
// zero chunk. The empty write leaves no trace.
constexpr std::string_view kRawPieces = "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n";

struct StreamCase {
  std::string name;
  StreamBody body;
  Options options;
  // Makes the client start TLS; options.tls has to be set as well, or the two sides speak
  // different protocols.
  bool tls = false;
  // The client's side; `Expect...` inside report the faults.
  std::function<void(StreamServer&, HttpConnection&)> client;
  // How the function ended ("" for not run); a substring.
  std::string ended;
};

// Sends a second request on a connection whose first answer has been read to its end. Bytes left
// over from that answer would be taken for the start of this one, so it also checks that the
// framing was exact.
void ExpectKeptAlive(HttpConnection& connection) {
  ASSERT_TRUE(connection.Send(kGet));
  auto again = connection.Read();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->body, "abcde");
}

TEST(ServerStream, EndsAndFramesStreamsAsTheClientAndTheServerDo) {
  testing::TestCertificates certificates;
  const auto pair = certificates.Issue("stream");
  auto tls = TlsCredentials::Load(pair.cert_file, pair.key_file);
  ASSERT_TRUE(tls) << tls.error().Text();

  const std::vector<StreamCase> cases = {
      {"chunks as they were written, then the next request on the connection",
       StreamBody::kPieces,
       {},
       false,
       [](StreamServer&, HttpConnection& connection) {
         ASSERT_TRUE(connection.Send(kGet));
         // Reading the head alone leaves the chunk framing unread, so the raw bytes can be
         // compared below.
         auto head = connection.ReadHead();
         ASSERT_TRUE(head) << head.error().Text();
         EXPECT_EQ(head->status, 200u);
         EXPECT_EQ(head->headers.Get("Transfer-Encoding"), "chunked");
         EXPECT_FALSE(head->headers.Get("Content-Length"));
         EXPECT_EQ(head->headers.Get("Content-Type"), "text/plain");
         EXPECT_EQ(connection.ReadUntil("0\r\n\r\n").value_or(""), kRawPieces);
         ExpectKeptAlive(connection);
       },
       "wrote 5"},
      {"HTTP/1.0: no length and no chunks, the close ends the body",
       StreamBody::kPieces,
       {},
       false,
       [](StreamServer&, HttpConnection& connection) {
         // The client asks for keep-alive, yet HTTP/1.0 has no chunked coding, so closing the
         // connection is what marks the end of the body.
         ASSERT_TRUE(connection.Send("GET /s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
         auto reply = connection.Read();
         ASSERT_TRUE(reply) << reply.error().Text();
         EXPECT_FALSE(reply->headers.Get("Transfer-Encoding"));
         EXPECT_FALSE(reply->headers.Get("Content-Length"));
         EXPECT_EQ(reply->headers.Get("Connection"), "close");
         EXPECT_EQ(reply->body, "abcde");
       },
       "wrote 5"},
      {"HEAD: the header block only, the function does not run",
       StreamBody::kPieces,
       {},
       false,
       [](StreamServer&, HttpConnection& connection) {
         ASSERT_TRUE(connection.Send("HEAD /s HTTP/1.1\r\nHost: t\r\n\r\n"));
         auto head = connection.ReadHead();
         ASSERT_TRUE(head) << head.error().Text();
         EXPECT_EQ(head->headers.Get("Transfer-Encoding"), "chunked");
         ExpectKeptAlive(connection);
       },
       "wrote 5"},  // by the GET after it
      {"the outbound client reads the chunked body",
       StreamBody::kPieces,
       {},
       false,
       [](StreamServer& server, HttpConnection&) {
         // The outbound client opens a connection of its own; the one already dialled stays idle.
         auto answer = testing::Await(
             remote::Client{}.Get(Context(), fmt::format("http://{}/s", server.address())));
         ASSERT_TRUE(answer) << answer.error().Text();
         EXPECT_EQ(answer->status_code, 200);
         EXPECT_EQ(answer->body, "abcde");
       },
       "wrote 5"},
      {"over TLS",
       StreamBody::kPieces,
       {.tls = *tls},
       true,
       [](StreamServer&, HttpConnection& connection) {
         ASSERT_TRUE(connection.Send(kGet));
         auto reply = connection.Read();
         ASSERT_TRUE(reply) << reply.error().Text();
         EXPECT_EQ(reply->headers.Get("Transfer-Encoding"), "chunked");
         EXPECT_EQ(reply->body, "abcde");
         ExpectKeptAlive(connection);
       },
       "wrote 5"},
      {"a client that hangs up ends an idle stream",
       StreamBody::kIdle,
       {},
       false,
       [](StreamServer&, HttpConnection& connection) {
         ASSERT_TRUE(connection.Send(kGet));
         // Waiting for the head makes sure the stream is open before the client goes.
         ASSERT_TRUE(connection.ReadHead());
         // The local takes over the connection and closes it when the lambda returns, while the
         // server is still running.
         HttpConnection gone = std::move(connection);
       },
       "context canceled"},
      {"a shutdown ends the stream with its last chunk",
       StreamBody::kIdle,
       {},
       false,
       [](StreamServer& server, HttpConnection& connection) {
         ASSERT_TRUE(connection.Send(kGet));
         ASSERT_TRUE(connection.ReadHead());
         const auto start = std::chrono::steady_clock::now();
         // Stop runs on another thread because this one has to read the end of the stream while
         // the shutdown is under way.
         auto stopping = std::async(std::launch::async, [&] { return server.Stop(10s); });
         // The idle function wrote nothing, so the zero chunk must be all that follows the head.
         // "none" keeps a failed read from matching.
         EXPECT_EQ(connection.ReadUntil("0\r\n\r\n").value_or("none"), "0\r\n\r\n");
         EXPECT_TRUE(connection.WaitClosed());
         EXPECT_TRUE(stopping.get());
         // Five seconds is below both the 10 s shutdown limit and the 60 s timer, so neither of
         // them can be what ended the stream.
         EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
       },
       "server shutting down"},
      {"a client that takes nothing is dropped after the stall time-out",
       StreamBody::kFlood,
       {.stall_timeout = 1s},
       false,
       [](StreamServer&, HttpConnection& connection) {
         ASSERT_TRUE(connection.Send(kGet));
         ASSERT_TRUE(connection.ReadHead());
         // Reads nothing more until the function has ended.
       },
       "stream Write failed"},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the connection and so destroyed after it. The connection also stays open
    // while Ended waits below, so the flood ends by the stall time-out and not by a hang-up.
    StreamServer server(c.body, c.options);
    auto connection = HttpConnection::Dial(server.address(), 20s, kStreamReceiveBuffer);
    ASSERT_TRUE(connection);
    if (c.tls) {
      ASSERT_TRUE(connection->StartTls(pair.ca_file));
    }
    c.client(server, *connection);
    // If the function has not ended in time this is "", which contains none of the expected texts,
    // and the case fails.
    EXPECT_THAT(server.Ended(), HasSubstr(c.ended));
  }
}

// What the function of an answer completed later does.
enum class LaterBody {
  kAnswer,  // waits 50 ms, then answers 201 with a header and a body of its own
  kIdle,    // waits a minute on a timer of its own
  kThrow,   // throws
};

TEST(ServerLater, WritesWhatTheFunctionLeavesAndEndsItWithTheRequest) {
  struct Case {
    std::string name;
    LaterBody body;
    std::function<void(HttpConnection&)> client;
    std::string ended;  // how the function ended; a substring
    // 200 where the function ends without setting a status, 201 where it sets one.
    unsigned recorded;  // the status a middleware recorded once the answer was complete
  };
  const std::vector<Case> cases = {
      {"the answer as the function leaves it, then the next request on the connection",
       LaterBody::kAnswer,
       [](HttpConnection& connection) {
         for (int i = 0; i < 2; ++i) {
           ASSERT_TRUE(connection.Send(kGet));
           auto reply = connection.Read();
           ASSERT_TRUE(reply) << reply.error().Text();
           EXPECT_EQ(reply->status, 201u);
           EXPECT_EQ(reply->headers.Get("X-Chain"), "set by the chain");
           EXPECT_EQ(reply->headers.Get("X-Later"), "set later");
           EXPECT_EQ(reply->body, "later");
         }
       },
       "answered", 201},
      {"a client that hangs up ends the request's scope, which the function watches",
       LaterBody::kIdle,
       [](HttpConnection& connection) {
         ASSERT_TRUE(connection.Send(kGet));
         // No head arrives before the function ends, so there is nothing to wait for; the pause
         // gives the function time to start.
         std::this_thread::sleep_for(100ms);
         HttpConnection gone = std::move(connection);
       },
       "Operation canceled", 200},
      {"a function that throws: the connection closes without an answer", LaterBody::kThrow,
       [](HttpConnection& connection) {
         ASSERT_TRUE(connection.Send(kGet));
         EXPECT_TRUE(connection.WaitClosed());
       },
       "threw", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> ended;
    std::promise<unsigned> recorded;
    std::atomic<bool> reported = false;
    auto report = [&](std::string how) {
      // The first case sends two requests, and a second set_value on the promise would throw.
      if (!reported.exchange(true)) ended.set_value(std::move(how));
    };
    std::atomic<bool> was_recorded = false;
    http::Middleware record = [&](http::Request& request, http::Response& response,
                                  const http::Handler& next) -> http::Task<> {
      // The inner handler has to run first, since it is what sets response.later, on which the
      // callback below is registered.
      co_await next(request, response);
      EXPECT_TRUE(
          http::OnLaterAnswer(response, [&](const http::Request&, const http::Response& answer) {
            if (!was_recorded.exchange(true)) recorded.set_value(answer.status);
          }));
    };
    http::Handler last = [&](http::Request&, http::Response& response) -> http::Task<> {
      // Set before the function runs; the client must find it beside X-Later, so the later answer
      // has to keep the headers the chain left.
      response.headers.Set("X-Chain", "set by the chain");
      response.later = [&, body = c.body](http::Request& request,
                                          http::Response& answer) -> http::Task<> {
        auto executor = co_await boost::asio::this_coro::executor;
        // Shared, because a cancel that was already posted may run after this function has
        // returned, and its copy keeps the timer alive.
        auto timer = std::make_shared<boost::asio::steady_timer>(
            executor, body == LaterBody::kAnswer ? 50ms : 60s);
        if (body == LaterBody::kThrow) {
          report("threw");
          throw std::runtime_error("thrown");
        }
        // The callback may come from another thread, and a timer must not be used from two threads
        // at once, so the cancel is posted to the timer's own executor.
        DoneSubscription gone = request.context.OnDone(
            [timer, executor] { boost::asio::post(executor, [timer] { timer->cancel(); }); });
        auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        gone.Reset();
        // An error means the wait was cut short, here by the request's scope ending; the answer is
        // left untouched and the recorded status stays 200.
        if (ec) {
          report(ec.message());
          co_return;
        }
        answer.status = 201;
        answer.headers.Set("X-Later", "set later");
        answer.body = "later";
        report("answered");
      };
      co_return;
    };
    Options options{.address = "127.0.0.1:0", .threads = 1};
    // The recording middleware wraps the handler, so it sees the response after the handler has
    // filled it.
    auto server = NewServer(http::Chain({record}, last), options);
    ASSERT_TRUE(server->Listen());
    auto serving = std::async(std::launch::async, [&] { return server->Serve(Context()); });
    auto connection = HttpConnection::Dial(server->ListenAddress(), 20s);
    ASSERT_TRUE(connection);
    c.client(*connection);
    auto ended_future = ended.get_future();
    ASSERT_EQ(ended_future.wait_for(20s), std::future_status::ready);
    EXPECT_THAT(ended_future.get(), HasSubstr(c.ended));
    // Waited for apart from `ended`: the function reports before it returns, and the recording
    // callback comes after that. It is expected even when the client gets no answer.
    auto recorded_future = recorded.get_future();
    ASSERT_EQ(recorded_future.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(recorded_future.get(), c.recorded);
    auto [scope, cancel] = context::WithTimeout(Context(), 10s);
    // Has to come before serving.get(), which would otherwise wait on a Serve that nobody has told
    // to stop.
    EXPECT_TRUE(server->Shutdown(scope));
    serving.get();
  }
}

}  // namespace
}  // namespace tools::http_server
