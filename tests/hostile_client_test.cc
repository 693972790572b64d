// What a client can send that costs the service more than its answer: filters with more values
// than one condition takes, numbers no double holds in a registration, and modules that
// deregister and never come back (with a retention, their records and gauges go).
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/compressed.h"
#include "tests/support/service.h"
#include "tools/testing/fake_module.h"

namespace discovery::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using tools::testing::FakeModule;

// "v0,v1,…" with `n` values, then `last`.
std::string Values(size_t n, std::string_view last) {
  // The result holds n + 1 values, since `last` is added to the n numbered ones: 9'999 gives
  // exactly the 10000 that a filter may hold, and 10'000 gives one too many.
  std::string list;
  for (size_t i = 0; i < n; ++i) list += fmt::format("v{},", i);
  return list + std::string(last);
}

class HostileClient : public ::testing::Test {
 protected:
  // The default argument lets TEST_F build this fixture without arguments, while a derived fixture
  // passes settings of its own.
  explicit HostileClient(Env env = {}) : service_(std::move(env)) {}
  void SetUp() override { ASSERT_TRUE(service_.Ready()); }

  // The answer's status and JSON body.
  std::pair<unsigned, Json> JsonOf(std::string_view method, std::string_view target,
                                   std::string_view body = {}) {
    auto reply = service_.Call(method, target, body);
    EXPECT_TRUE(reply) << target;
    if (!reply) return {0, nullptr};
    return {reply->status, Json::parse(reply->body, nullptr, false)};
  }
  // No heartbeat interval is sent, so the registry's default applies. An answer without a uuid
  // gives the id 0.
  uint64_t Register(const std::string& name, const std::string& back_url) {
    auto [status, body] =
        JsonOf("POST", "/api/module/v1/discovery",
               Json{{"name", name}, {"type", "core"}, {"back_url", back_url}}.dump());
    EXPECT_EQ(status, 200u) << body;
    return body.value("uuid", uint64_t{0});
  }
  std::vector<std::string> ListedNames() {
    std::vector<std::string> names;
    for (const Json& row : JsonOf("GET", "/api/v1/discovery?limit=250").second["rows"]) {
      names.push_back(row["name"]);
    }
    return names;
  }
  std::string Metrics() {
    auto reply = service_.Call("GET", "/metrics");
    return reply ? reply->body : "";
  }
  // Polls `done` every 100 ms for at most `limit`.
  template <typename Done>
  static bool Eventually(Done done, std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      if (done()) return true;
    }
    // One more try after the limit, so that a condition met during the last sleep still counts.
    return done();
  }

  Service service_;
};

TEST_F(HostileClient, FiltersAreBoundedAndRegistrationsRefuseNumbersNoDoubleHolds) {
  FakeModule module;
  Register("files", module.BackUrl());
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string message;  // of the error answer; empty for a 200
  };
  // The largest double is about 1.8e308, so neither 1e400 nor -1e999 fits in one. In a field that
  // the registry reads, such a number is refused, even in version, which takes text. Under a key
  // it does not know, as in the last row, it does no harm and the registration succeeds.
  const Case cases[] = {
      {"GET", "/api/v1/discovery?q=" + Compressed("name_eq=" + Values(9'999, "files")), "", 200,
       ""},
      {"GET", "/api/v1/discovery?q=" + Compressed("name_eq=" + Values(10'000, "files")), "", 400,
       "ParseFilters SplitValues failed: a filter holds at most 10000 values"},
      {"POST", "/api/module/v1/discovery", R"({"name":"n","heartbeat_interval":1e400})", 400,
       "received unexpected data types"},
      {"POST", "/api/module/v1/discovery", R"({"name":"n","version":-1e999})", 400,
       "received unexpected data types"},
      {"POST", "/api/module/v1/discovery",
       R"({"name":"n","type":"core","back_url":"http://127.0.0.1:1","ignored":1e400})", 200, ""},
  };
  for (const Case& c : cases) {
    auto [status, body] = JsonOf(c.method, c.target, c.body);
    EXPECT_EQ(status, c.status) << c.method << " " << c.body << ": " << body;
    // The error answer has code and message; rows that want a 200 have neither to compare.
    if (c.message.empty()) continue;
    EXPECT_EQ(body["code"], "bad request") << body;
    EXPECT_EQ(body["message"], c.message) << body;
  }
  // The table only looked at the status. This repeats the request at the bound to see that the
  // last of the 10000 values, the only one that names a module, still takes part in the match.
  auto [status, filtered] =
      JsonOf("GET", "/api/v1/discovery?q=" + Compressed("name_eq=" + Values(9'999, "files")));
  ASSERT_EQ(filtered["rows"].size(), 1u) << filtered;
  EXPECT_EQ(filtered["rows"][0]["name"], "files");
}

class WithRetention : public HostileClient {
 protected:
  // A retention of 1 lets the record go within the test's wait, and the frequent statistics passes
  // make its gauges soon after registration.
  WithRetention()
      : HostileClient(
            {{"KELVAROSTA_DISCOVERY_REGISTRY_DOWN_RETENTION", "1"}, kStatisticsEverySecond}) {}
};

TEST_F(WithRetention, ADeregisteredModuleLeavesTheListAndTheGaugesAndComesBackAnew) {
  FakeModule module;
  uint64_t id = Register("files", module.BackUrl());
  // The gauge has to be seen before the deregistration, or its absence afterwards would prove
  // nothing.
  const std::string gauge = R"(cpu_usage{service="files"})";
  // A statistics pass (every second here) makes the module's gauges.
  ASSERT_TRUE(Eventually([&] { return Metrics().find(gauge) != std::string::npos; }, 15s));

  ASSERT_EQ(JsonOf("DELETE", fmt::format("/api/module/v1/discovery/{}", id)).first, 200u);
  EXPECT_TRUE(Eventually(
      [&] {
        auto names = ListedNames();
        return std::find(names.begin(), names.end(), "files") == names.end();
      },
      10s));
  // The gauges may go a little later than the record, so they get a wait of their own.
  EXPECT_TRUE(Eventually([&] { return Metrics().find(gauge) == std::string::npos; }, 5s));
  EXPECT_EQ(JsonOf("GET", "/api/v1/discovery/files").first, 404u);
  // Once the record is gone its id is unknown as well, so deregistering again is a 404.
  EXPECT_EQ(JsonOf("DELETE", fmt::format("/api/module/v1/discovery/{}", id)).first, 404u);

  uint64_t again = Register("files", module.BackUrl());
  // The same name comes back as a new record with a greater id, so the id held from before does
  // not refer to it.
  EXPECT_GT(again, id);
  EXPECT_EQ(JsonOf("GET", "/api/v1/discovery/files").second["id"], again);
}

}  // namespace
}  // namespace discovery::testing
