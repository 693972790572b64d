// Watching the registry over HTTP, against the running binary: the change index and ETag of the
// read answers, 304, requests held with "?index=N" until their answer would change, and the
// bounds and errors of held requests.
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/service.h"
#include "tools/testing/fake_module.h"
#include "tools/testing/http_client.h"

namespace discovery::testing {
namespace {

using namespace std::chrono_literals;
using tools::testing::Fetch;
using tools::testing::HttpReply;
using Json = nlohmann::json;

constexpr std::string_view kIndexHeader = "X-Discovery-Index";

class Watch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.Ready()); }

  HttpReply Get(const std::string& target,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto reply = Fetch(service_.address(), "GET", target, std::move(headers));
    EXPECT_TRUE(reply) << target;
    return reply ? *std::move(reply) : HttpReply{};
  }
  static uint64_t IndexOf(const HttpReply& reply) {
    auto index = reply.headers.Get(kIndexHeader);
    return index ? std::stoull(std::string(*index)) : 0;
  }
  // A held request, answered on another thread.
  std::future<HttpReply> Hold(const std::string& target) {
    return std::async(std::launch::async, [this, target] { return Get(target); });
  }
  void Register(const std::string& name, const std::string& type) {
    Json body{{"name", name}, {"type", type}, {"back_url", module_.BackUrl()}};
    auto reply = service_.Call("POST", "/api/module/v1/discovery", body.dump());
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200u) << reply->body;
  }
  // Whether the held request stays unanswered a while (the changes it must not see are coalesced
  // and evaluated well within this time).
  static bool StillHeld(std::future<HttpReply>& held) {
    return held.wait_for(600ms) == std::future_status::timeout;
  }

  tools::testing::FakeModule module_;
  Service service_{Env{{"KELVAROSTA_DISCOVERY_HTTP_MAX_WAITERS", "3"}}};
};

TEST_F(Watch, ReadsCarryTheIndexAndATagThatAnswers304) {
  Register("files", "core");
  for (const std::string target : {"/api/v1/discovery", "/api/v1/discovery/files",
                                   "/prometheus_targets", "/api/v1/prometheus/targets"}) {
    SCOPED_TRACE(target);
    HttpReply first = Get(target);
    ASSERT_EQ(first.status, 200u);
    auto tag = first.headers.Get("ETag");
    ASSERT_TRUE(tag);
    EXPECT_GT(IndexOf(first), 0u);
    HttpReply again = Get(target, {{"If-None-Match", std::string(*tag)}});
    EXPECT_EQ(again.status, 304u);
    EXPECT_TRUE(again.body.empty());
    EXPECT_EQ(again.headers.Get("ETag"), tag);
    EXPECT_EQ(IndexOf(again), IndexOf(first));
    EXPECT_EQ(Get(target, {{"If-None-Match", "\"other\""}}).status, 200u);
  }
}

TEST_F(Watch, HeldRequestsAnswerOnTheirOwnChangesOnly) {
  Register("files", "core");
  HttpReply before = Get("/api/v1/discovery?type=core");
  uint64_t index = IndexOf(before);
  ASSERT_GT(index, 0u);

  struct Case {
    std::string what;
    std::string query;  // appended to the list's target
    bool at_once;
  };
  for (const Case& c : std::vector<Case>{
           {"an index below the current one", fmt::format("index={}", index - 1), true},
           {"an index from before a restart", fmt::format("index={}", index + 1000), true},
           {"no change before the wait ends", fmt::format("index={}&wait=1s", index), false},
       }) {
    SCOPED_TRACE(c.what);
    auto started = std::chrono::steady_clock::now();
    HttpReply reply = Get("/api/v1/discovery?type=core&" + c.query);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, before.body);
    EXPECT_EQ(IndexOf(reply), index);
    if (c.at_once) {
      EXPECT_LT(took, 900ms);
    } else {
      EXPECT_GE(took, 1s);
    }
  }

  // A waiter of the "core" modules: a plugin's registration and heartbeats of an "UP" module
  // leave it held; a core module's registration answers it.
  auto held = Hold(fmt::format("/api/v1/discovery?type=core&index={}&wait=30s", index));
  auto lookup = Hold(fmt::format("/api/v1/discovery/files?index={}&wait=30s", index));
  ASSERT_TRUE(StillHeld(held));
  Register("reports", "plugin_sql");
  for (int beat = 0; beat < 20; ++beat) {
    auto reply = service_.Call("PUT", "/api/module/v1/discovery/files");
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200u) << reply->body;
  }
  EXPECT_TRUE(StillHeld(held)) << "woken by a change outside its selection or a heartbeat";
  EXPECT_TRUE(StillHeld(lookup)) << "woken by a change of another name";
  Register("billing", "core");
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  HttpReply woken = held.get();
  EXPECT_EQ(woken.status, 200u);
  EXPECT_NE(woken.body.find("billing"), std::string::npos) << woken.body;
  EXPECT_GT(IndexOf(woken), index);
  EXPECT_TRUE(StillHeld(lookup));
  Register("files", "core");  // again: a new identifier
  ASSERT_EQ(lookup.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(lookup.get().status, 200u);
  // Lookups of two names that wait out together answer each with its own record.
  uint64_t now = IndexOf(Get("/api/v1/discovery"));
  auto files = Hold(fmt::format("/api/v1/discovery/files?index={}&wait=1s", now));
  auto billing = Hold(fmt::format("/api/v1/discovery/billing?index={}&wait=1s", now));
  for (auto& [name, waiter] : std::vector<std::pair<std::string, std::future<HttpReply>*>>{
           {"files", &files}, {"billing", &billing}}) {
    ASSERT_EQ(waiter->wait_for(5s), std::future_status::ready);
    HttpReply reply = waiter->get();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(Json::parse(reply.body, nullptr, false).value("name", ""), name) << reply.body;
  }
  // Held requests are measured once answered, under their route marked as held.
  HttpReply metrics = Get("/metrics_v2");
  EXPECT_NE(
      metrics.body.find(
          R"m(http_requests_total{code="200",method="get",path="/api/v1/discovery (held)",)m"),
      std::string::npos);
  EXPECT_NE(metrics.body.find(R"m(path="/api/v1/discovery/:name (held)")m"), std::string::npos);
}

TEST_F(Watch, HeldRequestsAreBoundedAndParametersChecked) {
  uint64_t index = IndexOf(Get("/api/v1/discovery"));
  std::vector<std::future<HttpReply>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(Hold(fmt::format("/api/v1/discovery?index={}&wait=2s", index)));
  }
  // The third waiter hangs up later: its place is free at once, not at the end of its wait.
  auto dialed = tools::testing::HttpConnection::Dial(service_.address());
  ASSERT_TRUE(dialed);
  std::optional<tools::testing::HttpConnection> leaving(std::move(*dialed));
  ASSERT_TRUE(leaving->Send(
      fmt::format("GET /api/v1/discovery?index={}&wait=5m HTTP/1.1\r\nHost: x\r\n\r\n", index)));
  ASSERT_TRUE(StillHeld(held.back()));
  struct Case {
    std::string query;
    unsigned status;
  };
  for (const Case& c : std::vector<Case>{
           {fmt::format("index={}", index), 429},  // beyond http.max_waiters
           {"index=abc", 400},
           {"index=-1", 400},
           {fmt::format("index={}&wait=forever", index), 400},
           {fmt::format("index={}&wait=5x", index), 400},
       }) {
    SCOPED_TRACE(c.query);
    HttpReply reply = Get("/api/v1/discovery?" + c.query);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(Json::parse(reply.body, nullptr, false).is_object()) << reply.body;
  }
  leaving.reset();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  unsigned status = 0;
  do {
    status = Get(fmt::format("/api/v1/discovery?index={}&wait=100ms", index)).status;
  } while (status == 429 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(status, 200u) << "the place of a waiter that hung up stays taken";
  for (auto& waiter : held) EXPECT_EQ(waiter.get().status, 200u);
}

}  // namespace
}  // namespace discovery::testing
