// Access control with bearer tokens, against the running binary with a tokens file: which routes
// answer what to which token, lists that show only what a token may read, the token's identifier
// on the request's log line (and the token nowhere), the throttle, reloading the file on SIGHUP
// and on change, and a start without the file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/support/registration.h"
#include "tests/support/service.h"
#include "tests/support/tokens.h"
#include "tools/testing/fake_module.h"
#include "tools/testing/http_client.h"

namespace discovery::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using tools::testing::Fetch;
using tools::testing::HttpReply;

// The tokens of the shared service: write and read on the "billing-" modules, read on the
// "files-" modules, and write on every module.
const TestToken kWriter{1, "billing-writer", "writer-5b1c",
                        R"([{"prefix": "billing-", "access": "write"}])"};
const TestToken kReader{2, "billing-reader", "reader-77e0",
                        R"([{"prefix": "billing-", "access": "read"}])"};
const TestToken kOther{3, "files-reader", "other-a93f",
                       R"([{"prefix": "files-", "access": "read"}])"};
const TestToken kAdmin{4, "ops", "admin-02d4", R"([{"prefix": "", "access": "write"}])"};

class AccessControl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new Scratch();
    Env env =
        AuthEnv(scratch_->Write("tokens.json", TokensFile({kWriter, kReader, kOther, kAdmin})));
    env.emplace("KELVAROSTA_DISCOVERY_PPROF_ENABLED", "true");
    service_ = new Service(env);
    module_ = new tools::testing::FakeModule();
  }
  static void TearDownTestSuite() {
    delete module_;
    delete service_;
    delete scratch_;
  }
  void SetUp() override { ASSERT_TRUE(service_->Ready()); }

  // A request with `token` (none when empty) from the loopback address `from`.
  static HttpReply Call(std::string_view method, const std::string& target,
                        const std::string& token, const std::string& body = "",
                        const std::string& from = "127.0.0.1") {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}};
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    auto reply = Fetch(service_->address(), method, target, headers, body, from);
    EXPECT_TRUE(reply) << target;
    return reply ? *reply : HttpReply{};
  }

  static uint64_t Register(const std::string& name) {
    HttpReply reply = Call("POST", "/api/module/v1/discovery", kAdmin.token,
                           RegistrationBody(name, module_->BackUrl()).dump());
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return nlohmann::json::parse(reply.body, nullptr, false).value("uuid", uint64_t{0});
  }

  static Scratch* scratch_;
  static Service* service_;
  static tools::testing::FakeModule* module_;
};

Scratch* AccessControl::scratch_ = nullptr;
Service* AccessControl::service_ = nullptr;
tools::testing::FakeModule* AccessControl::module_ = nullptr;

TEST_F(AccessControl, EachRouteAnswersEachKindOfTokenAsItsRuleSays) {
  Register("billing-a");
  const uint64_t files_id = Register("files-x");
  const uint64_t doomed_id = Register("billing-doomed");
  nlohmann::json billing_b = {{"name", "billing-b"},
                              {"display_name", "b"},
                              {"type", "core"},
                              {"version", "1.0.0"},
                              {"back_url", module_->BackUrl()},
                              {"heartbeat_interval", 600}};

  // Columns: no token (from 127.0.0.2), an unknown token (from 127.0.0.3: neither address
  // fails twenty times, so the throttle stays out of the table), read on "files-", read and
  // write on "billing-", write on all.
  struct Row {
    std::string method;
    std::string target;
    std::string body;
    unsigned none, unknown, other, reader, writer, admin;
  } rows[] = {
      {"GET", "/api/health-check", "", 200, 200, 200, 200, 200, 200},
      {"GET", "/swagger/doc.json", "", 200, 200, 200, 200, 200, 200},
      {"GET", "/api/v1/discovery/billing-a", "", 401, 401, 403, 200, 200, 200},
      {"GET", "/api/v1/discovery", "", 401, 401, 200, 200, 200, 200},
      {"GET", "/api/v1/query-filters/module/columns", "", 401, 401, 200, 200, 200, 200},
      {"GET", "/api/v1/query-filters/module/values?column=name", "", 401, 401, 200, 200, 200, 200},
      {"GET", "/prometheus_targets", "", 401, 401, 200, 200, 200, 200},
      {"GET", "/api/v1/prometheus/targets", "", 401, 401, 200, 200, 200, 200},
      {"PUT", "/api/module/v1/discovery/billing-a", "", 401, 401, 403, 403, 200, 200},
      {"POST", "/api/module/v1/discovery", billing_b.dump(), 401, 401, 403, 403, 200, 200},
      // A known identifier of a module the token may not change, and an unknown one: a token
      // that may change nothing learns nothing of which identifiers exist.
      {"DELETE", fmt::format("/api/module/v1/discovery/{}", files_id), "", 401, 401, 403, 403, 403,
       200},
      {"DELETE", "/api/module/v1/discovery/999999", "", 401, 401, 403, 403, 404, 404},
      {"GET", "/metrics", "", 401, 401, 403, 403, 403, 200},
      {"GET", "/metrics_v2", "", 401, 401, 403, 403, 403, 200},
      {"GET", "/api/module/v1/config", "", 401, 401, 403, 403, 403, 200},
      {"GET", "/debug/pprof/cmdline", "", 401, 401, 403, 403, 403, 200},
      {"GET", "/no/such/route", "", 404, 404, 404, 404, 404, 404},
  };
  for (const Row& row : rows) {
    struct Column {
      std::string_view label;
      std::string token;
      std::string from;
      unsigned want;
    } columns[] = {{"none", "", "127.0.0.2", row.none},
                   {"unknown", "no-such-token", "127.0.0.3", row.unknown},
                   {"other", kOther.token, "127.0.0.1", row.other},
                   {"reader", kReader.token, "127.0.0.1", row.reader},
                   {"writer", kWriter.token, "127.0.0.1", row.writer},
                   {"admin", kAdmin.token, "127.0.0.1", row.admin}};
    for (const Column& column : columns) {
      HttpReply reply = Call(row.method, row.target, column.token, row.body, column.from);
      EXPECT_EQ(reply.status, column.want)
          << row.method << " " << row.target << " with " << column.label << ": " << reply.body;
      if (reply.status == 401) {
        EXPECT_EQ(reply.headers.Get("WWW-Authenticate"), "Bearer") << row.target;
      }
      if (reply.status == 401 || reply.status == 403) {
        auto error = nlohmann::json::parse(reply.body, nullptr, false);
        EXPECT_TRUE(error.is_object() && error.contains("traceID")) << reply.body;
      }
    }
  }
  // The writer may deregister its own modules.
  EXPECT_EQ(
      Call("DELETE", fmt::format("/api/module/v1/discovery/{}", doomed_id), kWriter.token).status,
      200u);
}

TEST_F(AccessControl, ListsShowOnlyTheModulesTheTokenMayReadAndCountOnlyThose) {
  Register("billing-l1");
  Register("billing-l2");
  Register("files-l3");
  auto names = [](const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& row : list["rows"]) out.push_back(row["name"]);
    return out;
  };
  auto reader =
      nlohmann::json::parse(Call("GET", "/api/v1/discovery?limit=250", kReader.token).body);
  auto other = nlohmann::json::parse(Call("GET", "/api/v1/discovery?limit=1", kOther.token).body);
  auto admin = nlohmann::json::parse(Call("GET", "/api/v1/discovery?limit=250", kAdmin.token).body);
  for (const std::string& name : names(reader)) EXPECT_TRUE(name.starts_with("billing-")) << name;
  EXPECT_EQ(reader["total"], names(reader).size());
  EXPECT_THAT(names(reader), ::testing::IsSupersetOf({"billing-l1", "billing-l2"}));
  // A page of one from the "files-" modules, counted among those only.
  ASSERT_EQ(names(other).size(), 1u);
  EXPECT_TRUE(names(other)[0].starts_with("files-"));
  EXPECT_GE(other["total"].get<int>(), 1);
  EXPECT_EQ(admin["total"].get<int>(),
            reader["total"].get<int>() + other["total"].get<int>() + 1);  // and "discovery"

  auto values = nlohmann::json::parse(
      Call("GET", "/api/v1/query-filters/module/values?column=name", kOther.token).body);
  for (const auto& value : values["filters"]) {
    EXPECT_TRUE(value.dump().find("billing-") == std::string::npos) << values.dump();
  }

  auto targets =
      nlohmann::json::parse(Call("GET", "/api/v1/prometheus/targets", kReader.token).body);
  std::vector<std::string> target_names;
  for (const auto& group : targets) {
    target_names.push_back(group["labels"]["__meta_discovery_name"]);
    EXPECT_TRUE(target_names.back().starts_with("billing-")) << targets.dump();
  }
  EXPECT_THAT(target_names, ::testing::IsSupersetOf({"billing-l1", "billing-l2"}));
}

TEST_F(AccessControl, TheRequestsLogLineCarriesTheTokensIdentifierAndNeverTheToken) {
  Call("GET", "/api/v1/discovery?offset=7", kReader.token);
  Call("GET", "/api/module/v1/config", kReader.token);  // refused: a warning line
  const std::string log = service_->LogOnceItHas("Path=/api/v1/discovery?offset=7");
  std::string line;
  for (std::istringstream lines(log); std::getline(lines, line);) {
    if (line.find("Path=/api/v1/discovery?offset=7") != std::string::npos) break;
  }
  EXPECT_THAT(line, HasSubstr("userId=2"));
  const std::string refused = service_->LogOnceItHas("Reason=forbidden");
  EXPECT_THAT(refused, HasSubstr("access refused"));
  for (const TestToken* token : {&kWriter, &kReader, &kOther, &kAdmin}) {
    EXPECT_THAT(refused, Not(HasSubstr(token->token)));
  }
}

TEST_F(AccessControl, AnAddressThatFailsTwentyTimesIsRefusedForAWhileAndCounted) {
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(
        Call("GET", "/api/v1/discovery", "guess-" + std::to_string(i), "", "127.0.0.4").status,
        401u);
  }
  HttpReply refused = Call("GET", "/api/v1/discovery", kAdmin.token, "", "127.0.0.4");
  EXPECT_EQ(refused.status, 429u) << refused.body;
  EXPECT_TRUE(refused.headers.Get("Retry-After"));
  // The health check still answers there, and other addresses are served.
  EXPECT_EQ(Call("GET", "/api/health-check", "", "", "127.0.0.4").status, 200u);
  EXPECT_EQ(Call("GET", "/api/v1/discovery", kAdmin.token).status, 200u);

  const std::string metrics = Call("GET", "/metrics_v2", kAdmin.token).body;
  for (std::string_view reason : {"missing", "unknown", "forbidden", "throttled"}) {
    EXPECT_THAT(
        metrics,
        HasSubstr(fmt::format(
            "discovery_auth_failures_total{{reason=\"{}\",service=\"discovery\"}} ", reason)));
  }
  EXPECT_THAT(metrics,
              Not(HasSubstr(
                  "discovery_auth_failures_total{reason=\"throttled\",service=\"discovery\"} 0")));
}

// Waits up to 10 s for `token`'s answer on the list to become `status`.
bool AnswersWith(const Service& service, const std::string& token, unsigned status) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    auto reply = Fetch(service.address(), "GET", "/api/v1/discovery",
                       {{"Authorization", "Bearer " + token}});
    if (reply && reply->status == status) return true;
  }
  return false;
}

TEST(AccessControlReload, SighupAndAChangedFileSwapTheTokensAndABrokenFileKeepsThem) {
  Scratch scratch;
  const TestToken first{1, "first", "token-one", R"([{"prefix": "", "access": "read"}])"};
  const TestToken second{1, "first", "token-two", R"([{"prefix": "", "access": "read"}])"};
  auto path = scratch.Write("tokens.json", TokensFile({first}));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  Service service(AuthEnv(path));
  ASSERT_TRUE(service.Ready());
  ASSERT_TRUE(AnswersWith(service, first.token, 200));

  // The second token in place of the first, of the same size and with the old modification
  // time: only SIGHUP tells the service to read the file again.
  scratch.Write("tokens.json", TokensFile({second}));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  std::this_thread::sleep_for(1500ms);  // more than one look at the file
  EXPECT_TRUE(AnswersWith(service, first.token, 200));
  service.process().Signal(SIGHUP);
  EXPECT_TRUE(AnswersWith(service, second.token, 200));
  EXPECT_TRUE(AnswersWith(service, first.token, 401));

  // A file that does not parse, noticed by its change on disk: the tokens stay.
  scratch.Write("tokens.json", R"({"tokens": [{"id": "x"}]})");
  EXPECT_THAT(service.LogOnceItHas("must be a whole number"),
              HasSubstr("access tokens kept as they were"));
  EXPECT_TRUE(AnswersWith(service, second.token, 200));
  service.process().Signal(SIGHUP);
  EXPECT_TRUE(AnswersWith(service, second.token, 200));
}

TEST(AccessControlStart, AuthOnWithoutItsTokensFileEndsTheRunWithStatusOne) {
  Scratch scratch;
  auto missing = std::filesystem::temp_directory_path() / "discovery-no-such-tokens.json";
  Completed run =
      RunToEnd({.args = {"run"},
                .env = {{"KELVAROSTA_DISCOVERY_AUTH_ENABLED", "true"},
                        {"KELVAROSTA_DISCOVERY_AUTH_TOKENS_FILE", missing.string()},
                        {"KELVAROSTA_DISCOVERY_HTTP_PORT", "0"},
                        {"KELVAROSTA_DISCOVERY_LOG_PATH", scratch.Write("log", "").string()}}});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out + run.err, HasSubstr("tokens file " + missing.string()));
}

}  // namespace
}  // namespace discovery::testing
