// The registry's HTTP API of the running binary with small fake modules: registration, lookup
// with its health check, heartbeats and their misses, deregistration, lists with paging, ordering,
// selection and compressed filters, the query-filter endpoints, the Prometheus target list and
// the error answers.
#include <cstdio>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/compressed.h"
#include "tests/support/service.h"
#include "tools/http/router/router.h"
#include "tools/http/server/server.h"
#include "tools/testing/fake_module.h"
#include "tools/testing/http_client.h"

namespace discovery::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using tools::testing::Fetch;
using Json = nlohmann::json;
using tools::testing::FakeModule;

// Each test gets its own registry, because gtest builds a new fixture object per test and service_
// is a plain member; what one test registers never shows in another's totals. The helpers build on
// each other: Call returns the raw reply, JsonOf adds the status check and the parse, and Register
// and StatusOf take one field from JsonOf's result. The service lists itself too, as "discovery",
// so an unfiltered total is one more than the test registered.
class DiscoveryApi : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test talks to a service that is
  // not ready.
  void SetUp() override { ASSERT_TRUE(service_.Ready()); }

  // An error result means that no reply came at all. A 4xx or 5xx is an ordinary reply, so callers
  // check the status themselves.
  tools::Result<tools::testing::HttpReply> Call(std::string_view method, std::string_view target,
                                                std::string_view body = {}) {
    return service_.Call(method, target, body);
  }
  // Its failures do not end the test. No reply and an empty body both give JSON null, and a body
  // that is not JSON gives a discarded value instead of an exception, because parse is told not to
  // throw. On a wrong status the body is still returned.
  Json JsonOf(std::string_view method, std::string_view target, unsigned status = 200,
              std::string_view body = {}) {
    auto reply = Call(method, target, body);
    EXPECT_TRUE(reply) << target;
    if (!reply) return nullptr;
    EXPECT_EQ(reply->status, status) << method << " " << target << ": " << reply->body;
    return reply->body.empty() ? Json() : Json::parse(reply->body, nullptr, false);
  }
  // The uuid is the id that the deregistration path takes. If the answer holds no number there,
  // get throws and the test ends, rather than going on with a made-up id.
  uint64_t Register(const Json& body) {
    return JsonOf("POST", "/api/module/v1/discovery", 200, body.dump())["uuid"].get<uint64_t>();
  }
  // The stored status, read from the list (a lookup would probe the module).
  std::string StatusOf(const std::string& name) {
    // 250 is the largest limit the API accepts, so one page holds every record the tests here
    // create.
    Json list = JsonOf("GET", "/api/v1/discovery?limit=250");
    for (const Json& row : list["rows"]) {
      // The API gives the status as a boolean, so DOWN and UNKNOWN look the same here. A test that
      // must tell them apart uses the status= filter.
      if (row["name"] == name) return row["status"].get<bool>() ? "UP" : "not UP";
    }
    return "absent";
  }

  Service service_;
};

// Three modules registered together with a heartbeat time-out of 3 s (1 s + 2 s): "files" beats,
// "leaving" deregisters, "quiet" never beats. Once quiet has missed its time-out, the others'
// would have passed too: files is still up thanks to its beats, and leaving stays DOWN.
TEST_F(DiscoveryApi, ModuleLifecycleFromRegistrationToDeregistration) {
  FakeModule module;
  auto registration = [&](const std::string& name) {
    return Json{{"name", name},
                {"type", "core"},
                {"version", " 2.0 "},
                {"back_url", module.BackUrl()},
                {"heartbeat_interval", 1}};
  };
  uint64_t id = Register(registration("files"));
  EXPECT_GT(id, 1u);  // the service itself is 1
  uint64_t leaving = Register(registration("leaving"));
  Register(registration("quiet"));

  Json found = JsonOf("GET", "/api/v1/discovery/files");
  EXPECT_EQ(found["id"], id);
  // Registered as " 2.0 ": the blanks around the version are trimmed.
  EXPECT_EQ(found["version"], "2.0");
  EXPECT_EQ(found["status"], true);
  // All three records share this module's back URL, so a count of 1 also shows that the
  // registrations made no health check of their own.
  EXPECT_EQ(module.checks(), 1);
  Json gone = JsonOf("DELETE", fmt::format("/api/module/v1/discovery/{}", leaving));
  EXPECT_EQ(gone["id"], leaving);

  // Beats keep files up; the answer has no body and no type.
  std::string quiet;
  // A round takes a little over 100 ms, so files beats many times within its 3 s time-out. The
  // loop leaves as soon as quiet falls, normally after about 3 s; 10 s is the limit for a slow
  // machine.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until && quiet != "not UP";
       std::this_thread::sleep_for(100ms)) {
    auto beat = Call("PUT", "/api/module/v1/discovery/files");
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->status, 200u);
    EXPECT_EQ(beat->body, "");
    EXPECT_FALSE(beat->headers.Get("Content-Type"));
    quiet = StatusOf("quiet");
  }
  // Fatal, because the checks below only mean something once a full time-out has passed.
  ASSERT_EQ(quiet, "not UP") << "a module that never beats misses its time-out";
  EXPECT_EQ(StatusOf("files"), "UP");
  // The deregistered module's listener is gone: no miss turned it UNKNOWN.
  Json row = JsonOf("GET", "/api/v1/discovery?q=" + Compressed("name_eq=leaving"))["rows"][0];
  EXPECT_EQ(row["status"], false);
  // The false above fits DOWN and UNKNOWN alike, and this filter separates them: quiet, which only
  // missed its beats, is not counted, so the total is 1.
  auto down = JsonOf("GET", "/api/v1/discovery?status=DOWN");
  EXPECT_EQ(down["total"], 1);
  // The next beat after a miss makes the module UP again.
  EXPECT_EQ(Call("PUT", "/api/module/v1/discovery/quiet")->status, 200u);
  EXPECT_EQ(StatusOf("quiet"), "UP");
}

TEST_F(DiscoveryApi, ListsPageOrderSelectAndFilter) {
  // The remainders set what each filter finds: m00, m03, m06 and m09 are core, odd numbers have
  // version 1.1, and m00 to m03 have a front URL. Two-digit numbers make the order by name the
  // order by number. Nothing beats here, so the interval of 3600 s keeps every module UP and the
  // UNKNOWN row empty.
  for (int i = 0; i < 12; ++i) {
    Register({{"name", fmt::format("m{:02}", i)},
              {"type", i % 3 == 0 ? "core" : "plugin_sql"},
              {"version", i % 2 ? "1.1" : "2.0"},
              {"front_url", i < 4 ? "http://front" : ""},
              {"heartbeat_interval", 3600}});
  }
  // `names` is the page in its order, while `total` counts the matches before paging: offset=500
  // gives no names but still 13.
  struct Case {
    std::string query;
    std::vector<std::string> names;
    int64_t total;
  };
  // With descending names, offset=2 skips m11 and m10 and the page is m09, m08. Repeated types add
  // up: four core modules and the service itself make 5. In the compressed row, version 1.1 leaves
  // m01, m03, m05, m07, m09 and m11, and type_ne=core drops m03 and m09, so the total is 4 and the
  // first page m01, m05.
  const Case cases[] = {
      {"limit=3&order_by=name&order_direction=ASC", {"discovery", "m00", "m01"}, 13},
      {"limit=2&offset=2&order_by=name&order_direction=DESC", {"m09", "m08"}, 13},
      {"type=core&order_by=name&order_direction=ASC", {"m00", "m03", "m06", "m09"}, 4},
      {"type=core&type=infrastructure&limit=1&order_by=name&order_direction=ASC", {"discovery"}, 5},
      {"has_front_url=true&order_by=name&order_direction=ASC", {"m00", "m01", "m02", "m03"}, 4},
      {"status=UNKNOWN", {}, 0},
      {"offset=500", {}, 13},
      // Filters apply before paging: the page and the total see every match.
      {"limit=2&order_by=name&order_direction=ASC&q=" + Compressed("version_eq=1.1&type_ne=core"),
       {"m01", "m05"},
       4},
      {"order_by=name&order_direction=ASC&q=" + Compressed("name_eq=m02,m04"), {"m02", "m04"}, 2},
  };
  for (const Case& c : cases) {
    Json list = JsonOf("GET", "/api/v1/discovery?" + c.query);
    std::vector<std::string> names;
    for (const Json& row : list["rows"]) names.push_back(row["name"]);
    EXPECT_EQ(names, c.names) << c.query;
    EXPECT_EQ(list["total"], c.total) << c.query;
    // An empty list must be [] and not null. The loop above runs zero times over either, so the
    // names alone would not show the difference.
    EXPECT_TRUE(list["rows"].is_array()) << c.query;
  }
}

TEST_F(DiscoveryApi, QueryFilterColumnsAndValues) {
  Register({{"name", "a"}, {"type", "core"}, {"version", "1.2"}, {"heartbeat_interval", 3600}});
  Register(
      {{"name", "b"}, {"type", "plugin_api"}, {"version", "1.3"}, {"heartbeat_interval", 3600}});
  // No module is called "anything", and the columns come back all the same. Comparing arrays
  // checks their order too.
  Json columns = JsonOf("GET", "/api/v1/query-filters/anything/columns");
  EXPECT_EQ(columns,
            Json::parse(R"([{"name":"type","type":"list"},{"name":"back_url","type":"list"},
      {"name":"create_date","type":"list"},{"name":"version","type":"list"},
      {"name":"status","type":"range"}])"));

  // The text may match past the start of a value: ".2" finds 1.2 and leaves out 1.3.
  Json versions = JsonOf("GET", "/api/v1/query-filters/module/values?column=version&text=.2");
  EXPECT_EQ(versions, Json::parse(R"({"filters":[{"key":"1.2","value":"1.2"}],"total":1})"));
  // The text does not narrow the type column: no type contains "zzz", yet both are counted.
  Json types = JsonOf("GET", "/api/v1/query-filters/module/values?column=type&text=zzz");
  EXPECT_EQ(types["total"], 2);  // infrastructure (the service) and core; plug-ins never count
}

// Labels show last in the lookup and the list, only for a module that has them; the next
// registration replaces them.
TEST_F(DiscoveryApi, LabelsAreAnsweredOnlyForALabelledModuleAndReplacedByRegistration) {
  // Both lookups probe the module, so it has to be alive; without an answer to the health check
  // they would end in a 500.
  FakeModule module;
  Json registration = {{"name", "files"},
                       {"back_url", module.BackUrl()},
                       {"heartbeat_interval", 3600},
                       {"labels", {{"zone", "b"}, {"team", "billing \"ü\""}}}};
  Register(registration);
  auto found = Call("GET", "/api/v1/discovery/files");
  ASSERT_TRUE(found);
  // Compares the raw text, since a parsed object would lose the order of the keys: labels come
  // right after status, with team before zone. The quotes come back escaped and the ü as plain
  // UTF-8.
  EXPECT_THAT(found->body, ::testing::EndsWith(
                               R"(,"status":true,"labels":{"team":"billing \"ü\"","zone":"b"}})"));
  Json list = JsonOf("GET", "/api/v1/discovery?order_by=name&order_direction=ASC");
  // "discovery" sorts before "files", so row 0 is the service and row 1 the module.
  ASSERT_EQ(list["rows"].size(), 2u);
  EXPECT_FALSE(list["rows"][0].contains("labels"));  // the service itself
  EXPECT_EQ(list["rows"][1]["labels"], registration["labels"]);

  // The labels are not merged: registering the same name without them removes the key from the
  // answer.
  registration.erase("labels");
  Register(registration);
  found = Call("GET", "/api/v1/discovery/files");
  ASSERT_TRUE(found);
  EXPECT_THAT(found->body, Not(HasSubstr("labels")));
}

TEST_F(DiscoveryApi, TargetListSkipsABackUrlThatDoesNotParse) {
  Register({{"name", "a"},
            {"type", "core"},
            {"back_url", "http://127.0.0.5:6001/api"},
            {"heartbeat_interval", 3600},
            {"labels", {{"team", "files"}}}});
  Register({{"name", "b"}, {"back_url", "127.0.0.1:6001"}, {"heartbeat_interval", 3600}});
  Register({{"name", "c"}, {"back_url", "localhost:6001"}, {"heartbeat_interval", 3600}});
  Json targets = JsonOf("GET", "/prometheus_targets");
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_TRUE(targets[0]["labels"].is_null());
  std::vector<std::string> hosts = targets[0]["targets"];
  // Sorted, so that the test does not depend on the order of the targets.
  std::sort(hosts.begin(), hosts.end());
  // The service itself (127.0.0.1:6011 by default), a, and c with no authority.
  EXPECT_EQ(hosts, (std::vector<std::string>{"", "127.0.0.1:6011", "127.0.0.5:6001"}));
  EXPECT_THAT(service_.Log(), HasSubstr("prometheus Handler List Parse failed: "));

  // The labelled list leaves out c too, which names no host to scrape.
  Json a = JsonOf("GET", "/api/v1/prometheus/targets?type=core");
  ASSERT_EQ(a.size(), 1u) << a.dump();
  const std::string id = a[0]["labels"]["__meta_discovery_id"];
  EXPECT_EQ(a[0], Json::parse(R"({"targets":["127.0.0.5:6001"],"labels":{
      "__meta_discovery_name":"a","__meta_discovery_type":"core","__meta_discovery_version":"",
      "__meta_discovery_status":"UP","__meta_discovery_id":")" +
                              id + R"(","__meta_discovery_label_team":"files"}})"));
  // The id is text among the labels and a number in this answer; dump() makes the two comparable.
  // The record stays in the store as DOWN, which the cases below rely on.
  EXPECT_EQ(JsonOf("DELETE", "/api/module/v1/discovery/" + id)["id"].dump(), id);
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  // The service is now UP and a is DOWN, so with no query a is left out. The row with both
  // statuses and no type would also show b and c, if their back URLs named a host.
  const Case cases[] = {
      {"", {"discovery"}},
      {"?status=DOWN", {"a"}},
      {"?status=UP&status=DOWN", {"a", "discovery"}},
      {"?status=UP&status=DOWN&type=core", {"a"}},
      {"?type=plugin_api", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const Json& group : JsonOf("GET", "/api/v1/prometheus/targets" + c.query)) {
      names.push_back(group["labels"]["__meta_discovery_name"]);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names) << c.query;
  }
}

TEST_F(DiscoveryApi, BadInputGetsItsErrorAnswer) {
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string message;
  };
  // A value of the wrong kind, such as abc, yes or 1.5, and a value out of range, such as 0 or
  // 251, get different messages. The messages are searched in the raw JSON body, so quotes inside
  // them are written with their backslash.
  const Case cases[] = {
      {"GET", "/api/v1/discovery?limit=0", "", 400, "Validation request error"},
      {"GET", "/api/v1/discovery?limit=251", "", 400, "Validation request error"},
      {"GET", "/api/v1/discovery?limit=abc", "", 400, "received unexpected data types"},
      {"GET", "/api/v1/discovery?has_front_url=yes", "", 400, "received unexpected data types"},
      {"GET", "/api/v1/discovery?order_by=heartbeat_interval", "", 400, "Validation request error"},
      {"GET", "/api/v1/discovery?q=%21%21%21", "", 400,
       "ParseFilters DecompressFromEncoded failed"},
      {"GET", "/api/v1/discovery/nobody", "", 404, "service not found"},
      {"PUT", "/api/module/v1/discovery/nobody", "", 404,
       "Heartbeat ChangeStatusByName service not found"},
      {"DELETE", "/api/module/v1/discovery/abc", "", 400, "received unexpected data types"},
      {"DELETE", "/api/module/v1/discovery/0", "", 400, "Validation request error"},
      {"DELETE", "/api/module/v1/discovery/999", "", 404, "GetById service not found"},
      {"POST", "/api/module/v1/discovery", "{\"heartbeat_interval\": 1.5}", 400,
       "received unexpected data types"},
      {"POST", "/api/module/v1/discovery", "not json", 400, "received unexpected data types"},
      {"POST", "/api/module/v1/discovery", R"({"name":"x","labels":["a"]})", 400,
       R"(\"labels\": expected an object, got array)"},
      {"POST", "/api/module/v1/discovery", R"({"name":"x","labels":{"a-b":"c"}})", 400,
       R"(\"labels\": key \"a-b\" does not match)"},
      {"POST", "/api/module/v1/discovery", R"({"name":"x","labels":{"a":true}})", 400,
       R"(\"labels\": the value of \"a\" is boolean, not text)"},
      {"GET", "/api/v1/query-filters/module/values", "", 400, "column query param required"},
      {"GET", "/api/v1/query-filters/module/values?column=nope", "", 404, "column not found"},
  };
  for (const Case& c : cases) {
    auto reply = Call(c.method, c.target, c.body);
    ASSERT_TRUE(reply) << c.target;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target << ": " << reply->body;
    EXPECT_THAT(reply->body, HasSubstr(c.message)) << c.target;
    EXPECT_THAT(reply->body, HasSubstr("\"traceID\"")) << c.target;
  }
  // A module that does not answer its health check: 500, and its status turns UNKNOWN.
  tools::testing::RefusedPort dead;
  // Registration takes a back URL that nothing answers, because only the lookup probes it.
  Register({{"name", "dead"},
            {"back_url", "http://" + dead.Address()},
            {"heartbeat_interval", 3600}});
  auto lookup = Call("GET", "/api/v1/discovery/dead");
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->status, 500u);
  // Read from the list, which does not probe again. With an interval of 3600 s no missed beat can
  // explain the change, so the failed lookup made it.
  EXPECT_EQ(StatusOf("dead"), "not UP");
}

}  // namespace
}  // namespace discovery::testing
