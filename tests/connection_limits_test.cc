// What one client can hold of the running binary's HTTP server: connections that send nothing
// or trickle a request, bodies that never end, answers that nobody reads. Each is bounded in time
// and in bytes, and the service keeps answering everyone else.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/service.h"
#include "tools/testing/http_client.h"

namespace discovery::testing {
namespace {

using namespace std::chrono_literals;
using tools::testing::Fetch;
using tools::testing::HttpConnection;

constexpr std::string_view kHealthCheck = "GET /api/health-check HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kRegistration = "/api/module/v1/discovery";
// A small receive buffer keeps most of an answer that the client does not take with the server.
constexpr int kSmallReceiveBuffer = 4096;

// Asks for `target` until `check` takes its status, for up to `limit`; the last status, 0 when
// no answer came.
template <typename Check>
unsigned StatusOnceItIs(const std::string& address, std::string_view target, Check check,
                        std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  unsigned status = 0;
  do {
    auto reply = Fetch(address, "GET", target);
    status = reply ? reply->status : 0;
  } while (!check(status) && std::chrono::steady_clock::now() < deadline);
  return status;
}

TEST(ConnectionLimits, SilentConnectionsAtTheCapLeaveRoomForAHealthCheck) {
  Service service(Env{{"KELVAROSTA_DISCOVERY_HTTP_MAX_CONNECTIONS", "200"}});
  ASSERT_TRUE(service.Ready());
  std::vector<HttpConnection> silent;
  for (int i = 0; i < 250; ++i) {
    auto connection = HttpConnection::Dial(service.address());
    ASSERT_TRUE(connection) << i << ": " << connection.error().Text();
    silent.push_back(std::move(*connection));
  }
  // The answer is due well within a second; the deadline only keeps a failure from hanging.
  auto check = HttpConnection::Dial(service.address(), 5s);
  ASSERT_TRUE(check);
  ASSERT_TRUE(check->Send(kHealthCheck));
  auto reply = check->Read();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 200u);
}

// Header and idle limits hold although the read time-out is 0 (none).
TEST(ConnectionLimits, ConnectionsThatSendNoCompleteRequestInTimeAreClosed) {
  Service service(Env{{"KELVAROSTA_DISCOVERY_HTTP_HEADER_TIMEOUT", "1"},
                      {"KELVAROSTA_DISCOVERY_HTTP_IDLE_TIMEOUT", "1"}});
  ASSERT_TRUE(service.Ready());
  struct Case {
    std::string name;
    bool answered_before;
    std::string sent;
  };
  const Case cases[] = {
      {"silent from the accept", false, ""},
      {"a header block that never ends", false, "GET /api/health-check HT"},
      {"kept alive after an answer", true, ""},
      {"a later header block that never ends", true, "GET / HTTP/1.1\r\n"}};
  // All cases at once: their time-outs run side by side.
  std::vector<HttpConnection> connections;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = HttpConnection::Dial(service.address(), 20s);
    ASSERT_TRUE(connection);
    if (c.answered_before) {
      ASSERT_TRUE(connection->Send(kHealthCheck));
      auto reply = connection->Read();
      ASSERT_TRUE(reply) << reply.error().Text();
      EXPECT_EQ(reply->status, 200u);
    }
    if (!c.sent.empty()) {
      ASSERT_TRUE(connection->Send(c.sent));
    }
    connections.push_back(std::move(*connection));
  }
  for (size_t i = 0; i < connections.size(); ++i) {
    auto closed = connections[i].WaitClosed();
    EXPECT_TRUE(closed) << cases[i].name << ": " << closed.error().Text();
  }
}

TEST(ConnectionLimits, BodiesThatNeverEndAreClosedAndBodiesInFlightAreBounded) {
  Service timed(Env{{"KELVAROSTA_DISCOVERY_HTTP_BODY_TIMEOUT", "1"}});
  Service bounded(Env{{"KELVAROSTA_DISCOVERY_HTTP_MAX_PENDING_BYTES", "1000"}});
  ASSERT_TRUE(timed.Ready());
  ASSERT_TRUE(bounded.Ready());

  auto unfinished = HttpConnection::Dial(timed.address(), 20s);
  ASSERT_TRUE(unfinished);
  ASSERT_TRUE(unfinished->Send(fmt::format(
      "POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{{\"name\":", kRegistration)));
  auto closed = unfinished->WaitClosed();
  EXPECT_TRUE(closed) << closed.error().Text();

  // 800 bytes held until the body is complete; the server asks for them once they are taken.
  auto holder = HttpConnection::Dial(bounded.address());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->Send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: 800\r\n"
                                       "Expect: 100-continue\r\n\r\n",
                                       kRegistration)));
  auto interim = holder->Read();
  ASSERT_TRUE(interim) << interim.error().Text();
  ASSERT_EQ(interim->status, 100u);
  const std::string body(300, ' ');
  for (std::string framing :
       {fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body),
        fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body)}) {
    SCOPED_TRACE(framing.substr(0, 20));
    auto refused = HttpConnection::Dial(bounded.address());
    ASSERT_TRUE(refused);
    ASSERT_TRUE(
        refused->Send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\n{}", kRegistration, framing)));
    auto reply = refused->Read();
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->status, 503u);
    EXPECT_TRUE(reply->headers.Get("Retry-After"));
    EXPECT_EQ(reply->headers.Get("Connection"), "close");
    EXPECT_THAT(std::string(reply->headers.Get("Content-Type").value_or("")),
                ::testing::StartsWith("text/plain"));
  }
  ASSERT_TRUE(holder->Send(std::string(800, ' ')));
  auto handled = holder->Read();
  ASSERT_TRUE(handled) << handled.error().Text();
  // No registration, but handled: its bytes are given back.
  EXPECT_NE(handled->status, 503u);
  auto after = Fetch(bounded.address(), "POST", kRegistration, {}, body);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_NE(after->status, 503u);
}

// A list answer of about 9 MB against a bound of 4 MiB for answers waiting to be written.
TEST(ConnectionLimits, AnswersThatNobodyTakesAreBoundedAndClosedAfterTheStallLimit) {
  Service service(Env{{"KELVAROSTA_DISCOVERY_HTTP_STALL_TIMEOUT", "3"},
                      {"KELVAROSTA_DISCOVERY_HTTP_WRITE_TIMEOUT", "3600"},
                      {"KELVAROSTA_DISCOVERY_HTTP_MAX_PENDING_WRITE_BYTES",
                       std::to_string(4 << 20)}});
  ASSERT_TRUE(service.Ready());
  for (int i = 0; i < 3; ++i) {
    nlohmann::json module{{"name", fmt::format("large-{}", i)},
                          {"type", "core"},
                          {"version", "1.0"},
                          {"back_url", "http://127.0.0.1:1"},
                          {"display_name", std::string(3 << 20, 'd')},
                          {"heartbeat_interval", 3600}};
    auto registered = Fetch(service.address(), "POST", kRegistration,
                            {{"Content-Type", "application/json"}}, module.dump());
    ASSERT_TRUE(registered) << registered.error().Text();
    ASSERT_EQ(registered->status, 200u) << registered->body;
  }
  constexpr std::string_view kList = "/api/v1/discovery?limit=250";

  auto stalled = HttpConnection::Dial(service.address(), 20s, kSmallReceiveBuffer);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(stalled->Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", kList)));
  ASSERT_EQ(stalled->Drain(1).value_or(0), 1u);  // its answer is being written

  struct Case {
    std::string name;
    std::string target;
    unsigned status;
  };
  for (const Case& c : {Case{"another list while one waits", std::string(kList), 503u},
                        Case{"a shared static answer", "/swagger/doc.json", 200u}}) {
    SCOPED_TRACE(c.name);
    auto reply = Fetch(service.address(), "GET", c.target);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 503u) {
      EXPECT_TRUE(reply->headers.Get("Retry-After"));
    }
  }
  // The stall limit closes the connection although the write time-out is an hour, and gives
  // its answer's bytes back.
  EXPECT_EQ(StatusOnceItIs(service.address(), kList, [](unsigned s) { return s == 200; }), 200u);
  auto rest = stalled->Drain(std::size_t{1} << 30);
  while (rest && *rest > 0) rest = stalled->Drain(std::size_t{1} << 30);
  // The end of the stream, or a reset; a time-out says it was never closed.
  EXPECT_TRUE(rest || rest.error().Text().find("reset") != std::string::npos)
      << rest.error().Text();
}

}  // namespace
}  // namespace discovery::testing
