#include "src/remote_service/remote_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "tools/context/await.h"
#include "tools/http/router/router.h"
#include "tools/http/server/server.h"
#include "tools/testing/http_client.h"
#include "tools/testing/run_task.h"

namespace discovery::remote_service {
namespace {

namespace http = tools::http;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A module whose answers the test picks with the query of the back URL (the probe keeps it):
// ?answer=json|xml|empty|created|failed|garbage|nocontent|hang|deep|large|huge_extra|huge_cpu.
http::Task<> Module(http::Request& request, http::Response& response) {
  std::string answer = request.query.substr(request.query.find('=') + 1);
  response.headers.Set("Content-Type", "application/json");
  if (answer == "json") {
    response.body = R"({"cpu": 12.5, "memory": 40, "network_avg_time": 3, "extra": "x"})";
  } else if (answer == "xml") {
    response.headers.Set("Content-Type", "application/xml; charset=utf-8");
    response.body =
        "<StatGateway><Cpu>7</Cpu><Memory>8.5</Memory>"
        "<WsConnections>11</WsConnections></StatGateway>";
  } else if (answer == "empty") {
    response.body = "{}";
  } else if (answer == "created") {
    response.status = 201;
    response.body = R"({"cpu": 1})";
  } else if (answer == "failed") {
    response.status = 500;
    response.body = "not even json";
  } else if (answer == "garbage") {
    response.body = "{cpu";
  } else if (answer == "huge_extra") {
    response.body = R"({"cpu": 2, "extra": [1e400, -1e999], "memory": 3})";
  } else if (answer == "huge_cpu") {
    response.body = R"({"cpu": 1e400})";
  } else if (answer == "nocontent") {
    response.status = 204;
  } else if (answer == "deep") {
    response.body = std::string(101, '[') + std::string(101, ']');
  } else if (answer == "large") {
    response.body = std::string((1 << 20) + 1, ' ') + "{}";
  } else if (answer == "hang") {
    co_await tools::context::AwaitDone(request.context);
  }
  co_return;
}

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() {
    router_.GET("/api/health-check", Module);
    router_.GET("/api/v1/metrics", Module);
    server_ =
        tools::http_server::NewServer(router_.Handler(), {.address = "127.0.0.1:0", .threads = 1});
    EXPECT_TRUE(server_->Listen());
    address_ = server_->ListenAddress();
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(base_); });
  }
  ~ProbeTest() override {
    base_cancel_();
    auto [scope, cancel] = tools::context::WithTimeout(tools::Context(), 10s);
    (void)server_->Shutdown(scope);
    serving_.get();
  }

  std::string Url(std::string_view scheme, std::string_view path, std::string_view answer) const {
    return fmt::format("{}//{}{}?answer={}", scheme, address_, path, answer);
  }

  tools::Status Check(std::string back_url, tools::Context ctx = tools::Context()) {
    tools::Status result;
    tools::testing::RunTask([](const Interface* probe, tools::Context ctx, std::string url,
                               tools::Status* out) -> http::Task<> {
      *out = co_await probe->Check(ctx, url);
    }(probe_.get(), ctx, std::move(back_url), &result));
    return result;
  }

  template <typename Record>
  tools::Result<Record> Stats(std::string back_url) {
    tools::Result<Record> result;
    tools::testing::RunTask(
        [](const Interface* probe, std::string url, tools::Result<Record>* out) -> http::Task<> {
          if constexpr (std::is_same_v<Record, app_models::StatDesc>) {
            *out = co_await probe->GetStats(tools::Context(), url);
          } else {
            *out = co_await probe->GetStatsGateway(tools::Context(), url);
          }
        }(probe_.get(), std::move(back_url), &result));
    return result;
  }

  tools::http_router::Router router_;
  tools::CancellableContext base_scope_ = tools::context::WithCancel(tools::Context());
  tools::Context base_ = base_scope_.context;
  tools::CancelFunc base_cancel_ = base_scope_.cancel;
  std::unique_ptr<tools::http_server::Server> server_;
  std::string address_;
  std::future<tools::Status> serving_;
  std::unique_ptr<Interface> probe_ = NewClient(tools::remote::NewHTTPClientService());
};

TEST_F(ProbeTest, HealthCheckUrlsAndErrors) {
  const tools::testing::RefusedPort nobody;
  const std::string refused = "http://" + nobody.Address();
  struct Case {
    std::string back_url;
    std::string error;  // empty: passes; else the start of the error text
  };
  const Case cases[] = {
      {Url("http:", "", "json"), ""},
      // No scheme: "http" is added for the health check.
      {Url("", "", "json"), ""},
      // The back URL's own path is replaced, its query kept.
      {Url("http:", "/base/path", "json"), ""},
      {Url("http:", "", "nocontent"), "remote_service Client Check failed: " +
                                          Url("http:", "", "nocontent") + " - 204 No Content"},
      {Url("http:", "", "failed"), "remote_service Client Check failed: " +
                                       Url("http:", "", "failed") + " - 500 Internal Server Error"},
      // A numeric host and port without "//" is no URI reference.
      {"127.0.0.1:6001", "remote_service Client Check Parse 127.0.0.1:6001 failed: "},
      {refused, "remote_service Client Check Get " + refused + " failed: "},
      // A password in the back URL is sent, but no error text shows it.
      {fmt::format("http://user:pw@{}?answer=failed", address_),
       fmt::format("remote_service Client Check failed: http://user:xxxxx@{}?answer=failed - "
                   "500 Internal Server Error",
                   address_)},
      {"http://user:pw@127.0.0.1/a b",
       "remote_service Client Check Parse http://user:xxxxx@127.0.0.1/a b failed: "},
  };
  for (const Case& c : cases) {
    tools::Status status = Check(c.back_url);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.back_url << ": " << status.error().Text();
    } else {
      ASSERT_FALSE(status) << c.back_url;
      EXPECT_THAT(status.error().Text(), StartsWith(c.error));
    }
  }
}

TEST_F(ProbeTest, StatisticsDecodeJsonOrXmlAndNeedStatus200) {
  auto json = Stats<app_models::StatDesc>(Url("http:", "/x", "json"));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->cpu, 12.5);
  EXPECT_EQ(json->memory, 40);

  auto xml = Stats<app_models::StatGateway>(Url("http:", "", "xml"));
  ASSERT_TRUE(xml);
  EXPECT_EQ(xml->cpu, 7);
  EXPECT_EQ(xml->memory, 8.5);
  EXPECT_EQ(xml->ws_connections, 11);
  EXPECT_EQ(xml->network_total_request, 0);

  auto empty = Stats<app_models::StatGateway>(Url("http:", "", "empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->network_avg_time, 0);

  // A number no double holds, under a member the record ignores, costs nothing.
  auto huge_extra = Stats<app_models::StatDesc>(Url("http:", "", "huge_extra"));
  ASSERT_TRUE(huge_extra) << huge_extra.error().Text();
  EXPECT_EQ(huge_extra->cpu, 2);
  EXPECT_EQ(huge_extra->memory, 3);

  const std::pair<std::string, std::string> failures[] = {
      {Url("http:", "", "created"), "remote_service client GetStats failed: 201"},
      {Url("http:", "", "failed"), "remote_service client GetStats failed: 500"},
      {Url("http:", "", "garbage"), "remote_service client GetStats Get failed: "},
      {Url("http:", "", "huge_cpu"),
       "remote_service client GetStats Get failed: JSON member \"cpu\" is not a number"},
      // Statistics queries add no scheme.
      {Url("", "", "json"), "remote_service client GetStats Get failed: "},
      {"127.0.0.1:6001", "remote_service client GetStats Parse failed: "},
      {Url("http:", "", "deep"),
       "remote_service client GetStats Get failed: JSON body nests deeper than 100 levels"},
  };
  for (const auto& [url, error] : failures) {
    auto stats = Stats<app_models::StatDesc>(url);
    ASSERT_FALSE(stats) << url;
    EXPECT_THAT(stats.error().Text(), StartsWith(error));
  }
  auto gateway = Stats<app_models::StatGateway>(Url("http:", "", "failed"));
  ASSERT_FALSE(gateway);
  EXPECT_EQ(gateway.error().Text(), "remote_service client GetStatsGateway failed: 500");
}

TEST_F(ProbeTest, AnAnswerPastTheClientsBoundFailsTheCheckAndTheQuery) {
  probe_ = NewClient(tools::remote::NewHTTPClientService({}, {.max_body_size = 1 << 20}));
  tools::Status status = Check(Url("http:", "", "large"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(),
            fmt::format("remote_service Client Check Get {} failed: response body larger than "
                        "1048576 bytes",
                        Url("http:", "", "large")));
  auto stats = Stats<app_models::StatDesc>(Url("http:", "", "large"));
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().Text(),
            "remote_service client GetStats Get failed: response body larger than 1048576 bytes");
  EXPECT_TRUE(Stats<app_models::StatDesc>(Url("http:", "", "json")));
}

TEST_F(ProbeTest, CancellingTheCallersScopeEndsAHangingCheckAtOnce) {
  auto [ctx, cancel] = tools::context::WithTimeout(tools::Context(), 200ms);
  auto started = std::chrono::steady_clock::now();
  tools::Status status = Check(Url("http:", "", "hang"), ctx);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Text(), HasSubstr("remote_service Client Check Get"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace discovery::remote_service
