// The dashboard at /ui/ in headless Chromium against the running binary: the module table, the
// filters that travel as the list's `q` in the page's address, one module's details with its
// labels and a fresh check, live status changes from the event stream, and the token prompt of
// access control. Each test leaves a screenshot in the build tree (its path is printed).
#include <iostream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/browser.h"
#include "tests/support/compressed.h"
#include "tests/support/service.h"
#include "tests/support/tokens.h"
#include "tools/query_filters/lz_string.h"
#include "tools/testing/fake_module.h"
#include "tools/testing/http_client.h"

namespace discovery::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using tools::testing::FakeModule;

// Long enough for a loaded machine; every wait ends as soon as the page shows what it waits for.
constexpr auto kPageWait = 30s;

// The names in the table, top to bottom.
constexpr std::string_view kRowNames =
    "return [...document.querySelectorAll('#modules tbody tr')].map((r) => r.dataset.name);";
// The table once it lists exactly arguments[0] (in that order), or null.
constexpr std::string_view kRowsAre = R"(
  const names = [...document.querySelectorAll('#modules tbody tr')].map((r) => r.dataset.name);
  return JSON.stringify(names) === JSON.stringify(arguments[0]) ? names : null;)";
// Whether module arguments[0] has a row that shows status arguments[1].
constexpr std::string_view kStatusIs = R"(
  const row = [...document.querySelectorAll('#modules tbody tr')]
      .find((r) => r.dataset.name === arguments[0]);
  return row !== undefined && row.querySelector('.status').textContent === arguments[1];)";

// The arguments of kRowsAre.
Json Rows(std::vector<std::string> names) { return Json::array({Json(std::move(names))}); }

std::filesystem::path ScreenshotPath(std::string_view name) {
  return std::filesystem::path(DISCOVERY_BUILD_DIR) / "ui-screenshots" / fmt::format("{}.png", name);
}

class Dashboard : public ::testing::Test {
 protected:
  explicit Dashboard(Env env = {}) : service_(std::move(env)) {}

  void SetUp() override {
    ASSERT_TRUE(service_.Ready());
    auto started = Browser::Start(service_.dir() / "browser");
    ASSERT_TRUE(started) << started.error().Text();
    browser_ = std::move(*started);
  }

  void TearDown() override {
    if (!browser_) return;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    auto path = ScreenshotPath(test->name());
    if (browser_->Screenshot(path)) std::cout << "screenshot: " << path.string() << std::endl;
  }

  std::string PageUrl(std::string_view rest = "") const {
    return fmt::format("http://{}/ui/{}", service_.address(), rest);
  }

  void Register(const Json& module, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    auto reply = tools::testing::Fetch(service_.address(), "POST", "/api/module/v1/discovery",
                                       headers, module.dump());
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200u) << reply->body;
  }

  // The decompressed `q` of the page's own address.
  std::string PageFilter() {
    auto q = browser_->Run("return new URLSearchParams(location.search).get('q') || '';");
    if (!q || q->get<std::string>().empty()) return "";
    auto text = tools::query_filters::DecompressFromEncodedURIComponent(q->get<std::string>());
    return text ? *text : "(does not decompress: " + q->get<std::string>() + ")";
  }

  Service service_;
  std::unique_ptr<Browser> browser_;
};

TEST_F(Dashboard, ListsFiltersAndShowsOneModuleWithAFreshCheck) {
  FakeModule module;
  const std::string back = module.BackUrl();
  Register({{"name", "billing"},
            {"display_name", "<b>Billing</b> & co"},
            {"type", "core"},
            {"version", "2.1"},
            {"back_url", back},
            {"front_url", "javascript:alert(1)"},
            {"heartbeat_interval", 3600},
            {"labels", {{"team", "payments"}, {"tier", "<i>1</i>"}}}});
  Register({{"name", "files"}, {"type", "plugin_file"}, {"back_url", back}, {"heartbeat_interval", 3600}});
  Register({{"name", "search"}, {"type", "plugin_api"}, {"back_url", back}, {"heartbeat_interval", 3600}});

  ASSERT_TRUE(browser_->Open(PageUrl()));
  ASSERT_TRUE(browser_->WaitFor(kStatusIs, kPageWait, {"search", "UP"}));
  auto names = browser_->Run(kRowNames);
  ASSERT_TRUE(names);
  EXPECT_THAT(names->get<std::vector<std::string>>(),
              ::testing::IsSupersetOf({"billing", "files", "search"}));

  // Module fields are text: markup in them shows as written, and only web addresses link.
  auto billing = browser_->Run(R"(
    const row = document.querySelector('#modules tbody tr[data-name="billing"]');
    return {display: row.querySelector('.col-display-name').textContent,
            markup: document.querySelectorAll('#modules b, #modules i').length,
            links: [...row.querySelectorAll('a[href^="http"]')].map((a) => a.textContent),
            front: row.querySelector('.col-front-url').textContent,
            type: row.querySelector('.col-type').textContent,
            version: row.querySelector('.col-version').textContent,
            status_class: row.querySelector('.status').className};)");
  ASSERT_TRUE(billing) << billing.error().Text();
  EXPECT_EQ((*billing)["display"], "<b>Billing</b> & co");
  EXPECT_EQ((*billing)["markup"], 0);
  EXPECT_EQ((*billing)["links"], Json::array({back}));
  EXPECT_EQ((*billing)["front"], "javascript:alert(1)");
  EXPECT_EQ((*billing)["type"], "core");
  EXPECT_EQ((*billing)["version"], "2.1");
  EXPECT_EQ((*billing)["status_class"], "status status-up");

  // A filter narrows the table and goes into the address as the list's own `q`.
  ASSERT_TRUE(browser_->Type("#filter-type", "plugin_file"));
  ASSERT_TRUE(browser_->Click("#apply"));
  EXPECT_TRUE(browser_->WaitFor(kRowsAre, kPageWait, Rows({"files"})));
  EXPECT_EQ(PageFilter(), "type_eq=plugin_file");

  ASSERT_TRUE(browser_->Type("#filter-type", ""));
  ASSERT_TRUE(browser_->Type("#filter-name", "search, billing,nothing"));
  ASSERT_TRUE(browser_->Click("#apply"));
  EXPECT_TRUE(browser_->WaitFor(kRowsAre, kPageWait, Rows({"billing", "search"})));
  EXPECT_EQ(PageFilter(), "name_eq=search,billing,nothing");

  // The address is a bookmark: opened anew, it shows the same filter and rows.
  auto address = browser_->Run("return location.href;");
  ASSERT_TRUE(address);
  ASSERT_TRUE(browser_->Open("about:blank"));
  ASSERT_TRUE(browser_->Open(address->get<std::string>()));
  EXPECT_TRUE(browser_->WaitFor(kRowsAre, kPageWait, Rows({"billing", "search"})));
  auto form = browser_->Run(
      "return [document.getElementById('filter-name').value, "
      "document.getElementById('filter-type').value];");
  ASSERT_TRUE(form);
  EXPECT_EQ(*form, Json::array({"search, billing, nothing", ""}));

  // The details: every field, the labels, and a check that asks the module again.
  const int checks_before = module.checks();
  ASSERT_TRUE(browser_->Click("#modules tbody tr[data-name=\"billing\"] .module-link"));
  auto labels = browser_->WaitFor(R"(
    const rows = [...document.querySelectorAll('#detail-labels tr')];
    return rows.length ? rows.map((r) => [r.cells[0].textContent, r.cells[1].textContent]) : null;)",
                                  kPageWait);
  ASSERT_TRUE(labels) << labels.error().Text();
  EXPECT_EQ(*labels, Json::parse(R"([["team", "payments"], ["tier", "<i>1</i>"]])"));
  EXPECT_TRUE(browser_->WaitFor(
      "return document.getElementById('check-result').textContent.includes(': UP');", kPageWait));
  EXPECT_THAT(PageFilter(), "name_eq=search,billing,nothing");
  auto detail_address = browser_->Run("return new URLSearchParams(location.search).get('module');");
  ASSERT_TRUE(detail_address);
  EXPECT_EQ(*detail_address, "billing");
  const int checks_opened = module.checks();
  EXPECT_GT(checks_opened, checks_before);
  ASSERT_TRUE(browser_->Click("#check"));
  EXPECT_TRUE(browser_->WaitFor(
      "return !document.getElementById('check').disabled && "
      "document.getElementById('check-result').textContent.includes(': UP');",
      kPageWait));
  EXPECT_GT(module.checks(), checks_opened);

  ASSERT_TRUE(browser_->Click("#back"));
  EXPECT_TRUE(browser_->WaitFor(
      "return document.getElementById('detail').hidden && "
      "!document.getElementById('list-view').hidden;",
      kPageWait));
}

// The page writes `q` as clients with the lz-string package do, and the service reads it back.
TEST_F(Dashboard, ThePagesFilterEncodingIsTheClientsOne) {
  ASSERT_TRUE(browser_->Open(PageUrl()));
  ASSERT_TRUE(browser_->WaitFor("return window.discoveryDashboard;", kPageWait));
  const std::string texts[] = {
      "a",
      "type_eq=core&status_eq=UP,UNKNOWN",
      "name_eq=" + std::string(300, 'x') + "," + std::string(299, 'x'),
      "display_name_eq=%D0%BC%D0%BE%D0%B4%D1%83%D0%BB%D1%8C",
      "ünïcödé and wide: 模块, 🛰️",
  };
  for (const std::string& text : texts) {
    auto page = browser_->Run("return window.discoveryDashboard.compress(arguments[0]);", {text});
    ASSERT_TRUE(page) << text;
    EXPECT_EQ(page->get<std::string>(), Compressed(text)) << text;
    auto back = tools::query_filters::DecompressFromEncodedURIComponent(page->get<std::string>());
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, text);
    auto again = browser_->Run("return window.discoveryDashboard.decompress(arguments[0]);",
                               {Compressed(text)});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, text);
  }
  auto corrupt = browser_->Run("return window.discoveryDashboard.decompress('!x');");
  ASSERT_TRUE(corrupt);
  EXPECT_TRUE(corrupt->is_null());
}

// Whether this build serves the event stream: any other answer (404, or the lookup of a module
// named "events") is complete at once, a stream does not end.
bool HasEventStream(const std::string& address, std::string_view authorization = {}) {
  auto connection = tools::testing::HttpConnection::Dial(address, 3s);
  if (!connection) return false;
  std::string request = "GET /api/v1/discovery/events HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  if (!authorization.empty()) request += fmt::format("Authorization: {}\r\n", authorization);
  if (!connection->Send(request + "\r\n")) return false;
  auto reply = connection->Read();
  return !reply || reply->headers.Get("Content-Type") == "text/event-stream";
}

TEST_F(Dashboard, AModuleThatMissesItsHeartbeatTurnsUnknownWithoutAReload) {
  if (!HasEventStream(service_.address())) {
    GTEST_SKIP() << "this build has no event stream (GET /api/v1/discovery/events): live "
                    "updates cannot be shown";
  }
  FakeModule module;
  Register({{"name", "steady"}, {"type", "core"}, {"back_url", module.BackUrl()},
            {"heartbeat_interval", 3600}});
  ASSERT_TRUE(browser_->Open(PageUrl()));
  ASSERT_TRUE(browser_->WaitFor("return document.querySelector('#live.live-on');", kPageWait));
  ASSERT_TRUE(browser_->WaitFor(kStatusIs, kPageWait, {"steady", "UP"}))
      << "the page lists what was registered before it opened";
  // Whatever the page shows from here on, it shows without loading again.
  ASSERT_TRUE(browser_->Run("window.sameDocument = true;"));

  // A module that registers later appears, and misses its heartbeat (1 s and the grace) later.
  Register({{"name", "quiet"}, {"type", "core"}, {"back_url", module.BackUrl()},
            {"heartbeat_interval", 1}});
  auto up = browser_->WaitFor(kStatusIs, kPageWait, {"quiet", "UP"});
  ASSERT_TRUE(up) << up.error().Text();
  auto unknown = browser_->WaitFor(kStatusIs, kPageWait, {"quiet", "UNKNOWN"});
  EXPECT_TRUE(unknown) << unknown.error().Text();
  auto same = browser_->Run("return window.sameDocument === true;");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, true) << "the page was loaded again";
  auto steady = browser_->Run(kStatusIs, {"steady", "UP"});
  ASSERT_TRUE(steady);
  EXPECT_EQ(*steady, true);
}

// The token of the tests with access control; "+", "/" and "=" as base64 tokens hold them.
constexpr std::string_view kToken = "dashboard-7f3e+/a=";

// One token that reads and writes the "shop-" modules.
Env AuthEnvOfOneToken(const Scratch& scratch) {
  return AuthEnv(scratch.Write(
      "tokens.json",
      TokensFile({{11, "shop", std::string(kToken), R"([{"prefix": "shop-", "access": "write"}])"}})));
}

class DashboardWithAccessControl : public Dashboard {
 protected:
  DashboardWithAccessControl() : Dashboard(AuthEnvOfOneToken(TokensFolder())) {}
  // Made before the service, which reads its tokens file at start.
  static const Scratch& TokensFolder() {
    static const Scratch scratch;
    return scratch;
  }
};

TEST_F(DashboardWithAccessControl, AsksForATokenOnceAndShowsWhatItReads) {
  const std::vector<std::pair<std::string, std::string>> bearer = {
      {"Authorization", "Bearer " + std::string(kToken)}};
  FakeModule module;
  Register({{"name", "shop-cart"}, {"type", "core"}, {"back_url", module.BackUrl()},
            {"heartbeat_interval", 3600}},
           bearer);

  // The page itself is public; the list is not, so the page asks.
  auto page = tools::testing::Fetch(service_.address(), "GET", "/ui/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  ASSERT_TRUE(browser_->Open(PageUrl()));
  ASSERT_TRUE(browser_->WaitFor("return !document.getElementById('token-form').hidden;", kPageWait));
  ASSERT_TRUE(browser_->Type("#token", kToken));
  ASSERT_TRUE(browser_->Click("#token-form button"));
  EXPECT_TRUE(browser_->WaitFor(kRowsAre, kPageWait, Rows({"shop-cart"})))
      << "the token reads the shop- modules only";

  // Loaded again in the same tab, the page keeps the token and asks nothing.
  ASSERT_TRUE(browser_->Open(PageUrl()));
  EXPECT_TRUE(browser_->WaitFor(kRowsAre, kPageWait, Rows({"shop-cart"})));
  auto asked = browser_->Run("return !document.getElementById('token-form').hidden;");
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, false);

  // The event stream takes the token in its query, and nothing logs it from there.
  std::string log_holds = "Path=/api/v1/discovery?";
  if (HasEventStream(service_.address(), bearer.front().second)) {
    EXPECT_TRUE(browser_->WaitFor("return document.querySelector('#live.live-on');", kPageWait));
    // A stream's line is written when it ends.
    ASSERT_TRUE(browser_->Open("about:blank"));
    log_holds = "Path=/api/v1/discovery/events";
  }
  const std::string log = service_.LogOnceItHas(log_holds);
  EXPECT_THAT(log, HasSubstr(log_holds));
  // Its part before "+/=", which a query would carry escaped.
  EXPECT_THAT(log, ::testing::Not(HasSubstr(std::string(kToken.substr(0, kToken.find('+'))))));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("access_token")));
}

}  // namespace
}  // namespace discovery::testing
