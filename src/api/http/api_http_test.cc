/*
 * Exercises the small pieces of the HTTP layer by their results: the log line, the answer to a
 * panic, the health check, the server options made from configuration, and the rendered API
 * document. Most functions are called directly, while the health check handler runs through
 * tools::testing::Serve, which hands back the finished response. The two ServerOptions tests
 * belong together: one sets each limit by hand, the other leaves the configuration at its
 * defaults. The document test parses the text that RenderDoc gives and compares members, so key
 * order and indentation do not matter to it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/api/http/docs.h"
#include "src/api/http/health_check/health_check.h"
#include "src/api/http/middlewares/middlewares.h"
#include "src/api/http/server.h"
#include "tools/testing/run_task.h"

namespace discovery::http_api {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

TEST(Formatter, WritesStatusMethodPathAndTheErrorsWhenThereAreAny) {
  tools::http_middleware::LogParams params{
      .status_code = 200, .method = "GET", .path = "/api/v1/discovery?limit=5"};
  EXPECT_EQ(middlewares::Formatter(params),
            "incoming request | StatusCode=200 | Method=GET | Path=/api/v1/discovery?limit=5");
  // The same parameters are changed step by step, so each expectation shows what one field adds.
  // The error text is kept as it is, with its trailing newline.
  params.status_code = 404;
  params.error_message = "Error #01: service not exist\n";
  EXPECT_EQ(middlewares::Formatter(params),
            "incoming request | StatusCode=404 | Method=GET | Path=/api/v1/discovery?limit=5 | "
            "Error=Error #01: service not exist\n");
  // The error is emptied first, so that its part drops out again and the response body is the last
  // part of the line.
  params.error_message.clear();
  params.response_body = "{}";
  EXPECT_THAT(middlewares::Formatter(params), ::testing::EndsWith(" | ResponseBody={}"));
}

TEST(Recovery, AnswersTheFixedMessage) {
  tools::http::Request request;
  tools::http::Response response;
  // The panic text must not show up in the answer: the body below is the same fixed message
  // whatever the third argument says.
  middlewares::Recovery(request, response, "nil module");
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, R"({"Message":"internal server error"})");
  EXPECT_EQ(response.headers.Get("Content-Type"), "application/json; charset=utf-8");
}

TEST(HealthCheck, AnswersTheVersionAndSuccess) {
  // An empty version is answered as "1.0.0". The bodies are compared as text, so the order of the
  // two keys counts as well.
  for (auto [version, body] : {std::pair{"1.11.3", R"({"version":"1.11.3","success":1})"},
                               std::pair{"", R"({"version":"1.0.0","success":1})"}}) {
    // The lambda below captures the handler by reference, so the handler has to live until Serve
    // has returned.
    auto handler = health_check::NewHandler(version);
    tools::http::Request request;
    auto response = tools::testing::Serve(
        [&](tools::http::Request& q, tools::http::Response& s) { return handler->Check(q, s); },
        request);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, body);
  }
}

TEST(ServerOptions, TakesTheHttpSectionWithTheSizeLimitsInMebibytes) {
  config::Config cfg;
  cfg.http.host = "127.0.0.2";
  cfg.http.port = 7100;
  cfg.http.read_timeout = 5;
  // A negative timeout is read as none: -1 here has to come out as 0 seconds, while the read
  // timeout of 5 stays 5 seconds.
  cfg.http.write_timeout = -1;
  struct Case {
    int64_t mib;
    std::size_t bytes;
  };
  // Each row pairs a configured value with the header limit expected from it. 2 gives 2 << 20 =
  // 2097152 bytes, while 0 and -3 both fall back to 1 << 20 = 1048576.
  for (auto [mib, bytes] : {Case{0, 1u << 20}, Case{-3, 1u << 20}, Case{2, 2u << 20}}) {
    cfg.http.max_header_size = mib;
    cfg.http.max_body_size = mib;
    cfg.http.max_connections = mib;
    // One value drives all six settings through pointers, so a new int64_t limit needs an entry
    // here and an expectation below.
    for (int64_t* setting : {&cfg.http.header_timeout, &cfg.http.body_timeout,
                             &cfg.http.idle_timeout, &cfg.http.stall_timeout,
                             &cfg.http.max_pending_bytes, &cfg.http.max_pending_write_bytes}) {
      *setting = mib;
    }
    auto options = ServerOptions(cfg);
    EXPECT_EQ(options.max_header_bytes, bytes) << mib;
    // The body limit has its own fallback: with 0 or -3 it is 4 MiB, not the 1 MiB of the headers,
    // so the row's byte count applies only to positive values.
    EXPECT_EQ(options.max_body_bytes, mib > 0 ? bytes : 4u << 20) << mib;
    EXPECT_EQ(options.max_connections, mib > 0 ? std::size_t(mib) : 0u) << mib;
    EXPECT_EQ(options.address, "127.0.0.2:7100");
    EXPECT_EQ(options.read_timeout, std::chrono::seconds(5));
    EXPECT_EQ(options.write_timeout, std::chrono::seconds(0));
    // 0 or less: none, no bound.
    const auto seconds = std::chrono::seconds(mib > 0 ? mib : 0);
    // Pending byte limits are taken as plain bytes, without the mebibyte scaling of the header and
    // body limits: a setting of 2 means 2 bytes.
    const std::size_t count = mib > 0 ? std::size_t(mib) : 0u;
    EXPECT_EQ(options.header_timeout, seconds) << mib;
    EXPECT_EQ(options.body_timeout, seconds) << mib;
    EXPECT_EQ(options.idle_timeout, seconds) << mib;
    EXPECT_EQ(options.stall_timeout, seconds) << mib;
    EXPECT_EQ(options.max_pending_bytes, count) << mib;
    EXPECT_EQ(options.max_pending_write_bytes, count) << mib;
  }
}

// An untouched configuration has to give bounded waits, whereas the test above expects an explicit
// 0 to switch the same limits off. The defaults therefore have to be initial values of the
// configuration, not a replacement for 0 made during conversion.
TEST(ServerOptions, BoundIdleAndSlowClientsWhenNothingIsConfigured) {
  config::Config cfg;
  auto options = ServerOptions(cfg);
  EXPECT_EQ(options.read_timeout, std::chrono::seconds(0));
  EXPECT_EQ(options.write_timeout, std::chrono::seconds(0));
  EXPECT_EQ(options.header_timeout, std::chrono::seconds(60));
  EXPECT_EQ(options.body_timeout, std::chrono::seconds(60));
  EXPECT_EQ(options.idle_timeout, std::chrono::seconds(120));
  EXPECT_EQ(options.stall_timeout, std::chrono::seconds(60));
  EXPECT_EQ(options.max_pending_bytes, std::size_t{256} << 20);
  EXPECT_EQ(options.max_pending_write_bytes, std::size_t{256} << 20);
}

TEST(Docs, DescribeTheRouteTableWithTheInformationBlock) {
  auto doc = nlohmann::json::parse(RenderDoc(DocInfo()));
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["info"]["title"], "Platform discovery service");
  EXPECT_EQ(doc["info"]["version"], "1.0");
  EXPECT_EQ(doc["basePath"], "/proxy/discovery");
  // DocInfo leaves the host and the schemes empty, and RenderDoc has to omit such members instead
  // of writing empty ones.
  EXPECT_FALSE(doc.contains("host"));
  EXPECT_FALSE(doc.contains("schemes"));

  // Flattens the route table into "method path" strings. The match below is exact, so adding or
  // dropping a route in the template means changing this list too.
  std::vector<std::string> operations;
  for (const auto& [path, methods] : doc["paths"].items()) {
    for (const auto& [method, operation] : methods.items()) {
      operations.push_back(method + " " + path);
    }
  }
  EXPECT_THAT(
      operations,
      UnorderedElementsAre(
          "get /api/health-check", "get /api/v1/discovery/{name}", "get /api/v1/discovery",
          "get /api/v1/discovery/events",
          "get /api/v1/query-filters/{entity_type}/values",
          "get /api/v1/query-filters/{entity_type}/columns", "post /api/module/v1/discovery",
          "delete /api/module/v1/discovery/{id}", "put /api/module/v1/discovery/{name}",
          "get /prometheus_targets", "get /api/v1/prometheus/targets"));
  // A const reference, because operator[] on a mutable document would insert a missing member as
  // null instead of only reading.
  const auto& paths = doc["paths"];
  EXPECT_EQ(paths["/prometheus_targets"]["get"]["deprecated"], true);
  EXPECT_FALSE(paths["/api/v1/prometheus/targets"]["get"].contains("deprecated"));
  for (const char* model : {"RequestRegister", "ResponseDiscovery"}) {
    EXPECT_EQ(doc["definitions"][model]["properties"]["labels"]["$ref"], "#/definitions/Labels")
        << model;
  }
  EXPECT_THAT(paths["/api/v1/discovery"]["get"]["tags"], ElementsAre("Module"));
  EXPECT_THAT(paths["/api/v1/discovery/events"]["get"]["produces"],
              ElementsAre("text/event-stream"));
  EXPECT_THAT(paths["/api/health-check"]["get"]["tags"], ElementsAre("Internal"));
  EXPECT_FALSE(paths["/api/v1/query-filters/{entity_type}/values"]["get"].contains("tags"));
  // The bearer scheme: on the list and the query filters; with access control on, on every
  // operation but the health check.
  const auto bearer_on = [](const nlohmann::json& document) {
    // Gathers the operations that have a "security" member, in the same "method path" form as the
    // list above, so the two can be compared.
    std::vector<std::string> on;
    for (const auto& [path, methods] : document["paths"].items()) {
      for (const auto& [method, operation] : methods.items()) {
        if (!operation.contains("security")) continue;
        // Looks at the first requirement of the operation and at its first key, which names the
        // scheme.
        EXPECT_EQ(operation["security"][0].begin().key(), "ApiKeyAuth") << method << " " << path;
        on.push_back(method + " " + path);
      }
    }
    return on;
  };
  EXPECT_THAT(bearer_on(doc), UnorderedElementsAre(
                                  "get /api/v1/discovery", "get /api/v1/discovery/events",
                                  "get /api/v1/query-filters/{entity_type}/values",
                                  "get /api/v1/query-filters/{entity_type}/columns"));
  // The expectation is derived from the operations found in the document: eleven routes less the
  // health check leave ten that must carry the scheme.
  std::vector<std::string> all_but_health = operations;
  std::erase(all_but_health, "get /api/health-check");
  EXPECT_THAT(bearer_on(nlohmann::json::parse(RenderDoc(DocInfo(), true))),
              UnorderedElementsAreArray(all_but_health));
  for (const char* model :
       {"RequestRegister", "RequestDeregister", "RequestDiscovery", "ResponseRegister",
        "ResponseDeregister", "ResponseDiscovery", "ResponseListServices", "ResponseBody",
        "TargetsResponse", "TargetGroup", "Labels", "QueryFilter", "QueryFilterColumnInfo",
        "QueryFilterValueInfo", "ColumnQueryFilterType", "ResponseError", "Status", "ModuleType"}) {
    EXPECT_TRUE(doc["definitions"].contains(model)) << model;
  }
  EXPECT_EQ(doc["securityDefinitions"]["ApiKeyAuth"]["name"], "Authorization");
}

}  // namespace
}  // namespace discovery::http_api
