// Modules that turn the service's probes against it: a health check that sends the lookup back
// to the registry, answers without end, credentials in a back URL, and redirects to addresses the
// probes may not reach. Each module is a raw socket on loopback that answers with bytes the test
// gives it, so that it can say what no well-behaved server would.
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tools/testing/http_client.h"

namespace discovery::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using tools::testing::Fetch;
using Json = nlohmann::json;

// A module on 127.0.0.1 that answers each request by its path: the bytes set for the path (a
// function of the request head, so it can name what it was sent), or a 404. It counts the
// requests per path and keeps the head of the last one.
class RawModule {
 public:
  using Answer = std::function<std::string(const std::string& head)>;

  // Port 0 lets the system choose a free port. The acceptor listens as soon as it is constructed,
  // so port() is valid and connections queue even before Serve runs. Serving starts in the body,
  // when all members exist.
  RawModule() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    serving_ = std::async(std::launch::async, [this] { Serve(); });
  }
  // On Linux, shutting down the listening socket makes the blocked accept return an error, which
  // ends Serve, and the descriptor stays valid while the other thread still uses it. Waiting on
  // the future then keeps the members alive until that thread is done.
  ~RawModule() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    serving_.get();
  }

  // May be called while the module is serving; a second call for a path replaces its answer.
  void Set(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
  }
  void Set(const std::string& path, std::string bytes) {
    Set(path, [bytes](const std::string&) { return bytes; });
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  // The user information goes straight before the host, so the caller includes the "@", as in
  // "probe:s3cret@".
  std::string BackUrl(std::string_view user_information = "") const {
    return fmt::format("http://{}127.0.0.1:{}", user_information, port());
  }
  // A path that was never asked for counts as 0; the lookup inserts that entry, which is why the
  // method is not const.
  int Requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return counts_[path];
  }
  std::string LastHead() {
    std::lock_guard lock(mu_);
    return last_head_;
  }

 private:
  // One connection at a time, one request per connection: every answer ends with a close.
  void Serve() {
    while (true) {
      // Errors are returned here instead of thrown, so a client that hangs up in the middle of an
      // answer, as a probe may do with an oversized body, does not end the thread. Only a failed
      // accept leaves the loop.
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::string head;
      asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
      if (ec) continue;
      // For "GET /a?b=1 HTTP/1.1" start is 4, just after the first space, and the path ends at the
      // "?", which gives "/a". Answers and counts therefore ignore the query.
      const size_t start = head.find(' ') + 1;
      std::string path = head.substr(start, head.find_first_of(" ?", start) - start);
      Answer answer;
      {
        // The answer is copied out, so that building and writing it happen without the lock and
        // the test can call Set or read the counts meanwhile. The request is counted before it is
        // answered, so a client that has its reply is already in the count.
        std::lock_guard lock(mu_);
        ++counts_[path];
        last_head_ = head;
        if (auto it = answers_.find(path); it != answers_.end()) answer = it->second;
      }
      std::string bytes =
          answer ? answer(head) : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      asio::write(socket, asio::buffer(bytes), ec);
      // The end of the connection is what ends a body sent without a length, such as the HTTP/1.0
      // answer below.
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  // Declared before acceptor_, which is built on it: members are constructed in this order and
  // destroyed in reverse.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> counts_;
  std::string last_head_;
  std::future<void> serving_;
};

std::string Ok(std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
}
std::string Redirect(std::string_view location) {
  return fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", location);
}

// The service is created in Start and not in SetUp, since each test picks its own environment.
// Until then service_ is null, so Start comes before the other helpers that use it.
class HostileModules : public ::testing::Test {
 protected:
  // Statistics passes run every second: several tests wait for one.
  void Start(Env env = {}) {
    // insert keeps an entry that is already there, so a test could set its own period.
    env.insert(kStatisticsEverySecond);
    service_ = std::make_unique<Service>(std::move(env));
    ASSERT_TRUE(service_->Ready());
  }
  void Register(const std::string& name, const std::string& back_url) {
    Json body = {{"name", name}, {"type", "core"}, {"version", "1.0"}, {"back_url", back_url},
                 {"heartbeat_interval", 3600}};
    auto reply = Fetch(service_->address(), "POST", "/api/module/v1/discovery",
                       {{"Content-Type", "application/json"}}, body.dump());
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200u) << reply->body;
  }
  // The lookup's status and body.
  std::pair<unsigned, std::string> Lookup(const std::string& name) {
    auto reply = Fetch(service_->address(), "GET", "/api/v1/discovery/" + name);
    EXPECT_TRUE(reply) << name;
    if (!reply) return {0, ""};
    return {reply->status, reply->body};
  }
  // Waits up to `timeout` for `module` to have been asked for its statistics `times` times.
  static bool QueriedTimes(RawModule& module, int times, std::chrono::seconds timeout) {
    // Returns as soon as the count is reached, but false only after the whole time-out. The count
    // runs from the module's creation, not from this call.
    for (auto until = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      if (module.Requests("/api/v1/metrics") >= times) return true;
    }
    return false;
  }

  std::unique_ptr<Service> service_;
};

TEST_F(HostileModules, AHealthCheckSentBackToTheRegistryStopsAtItsFirstReturn) {
  Start();
  RawModule module;
  // Left alone, this would go round without end: the lookup probes the module, the redirect starts
  // another lookup of the same name, and that one would probe the module again.
  module.Set("/api/health-check",
             Redirect(fmt::format("http://{}/api/v1/discovery/looper", service_->address())));
  Register("looper", module.BackUrl());

  auto [status, body] = Lookup("looper");
  // The probe followed the redirect into the registry, which refused it: the check failed.
  EXPECT_EQ(status, 500u) << body;
  // A single request shows that the second lookup was refused before it probed the module.
  EXPECT_EQ(module.Requests("/api/health-check"), 1);
  // Via is the standard HTTP header for naming the hops that a request passed, which lets a hop
  // recognise its own request coming back.
  EXPECT_THAT(module.LastHead(), HasSubstr("\r\nVia: 1.1 discovery-"));
  std::string log = service_->LogOnceItHas("StatusCode=508");
  EXPECT_THAT(log, HasSubstr("incoming request | StatusCode=508 | Method=GET | "
                             "Path=/api/v1/discovery/looper"));
  // The registry logs both sides of the same request: the 508 it gave as a server and the failed
  // check it saw as a client. The caller of the first lookup only gets the 500.
  EXPECT_THAT(log, HasSubstr("remote_service Client Check failed: " + module.BackUrl() +
                             " - 508 Loop Detected"));

  // The service's own record, whose back URL is the service itself, is still looked up: its
  // health check answers whatever mark the probe carries.
  Register("itself", "http://" + service_->address());
  auto [own_status, own_body] = Lookup("itself");
  EXPECT_EQ(own_status, 200u) << own_body;
}

TEST_F(HostileModules, ADeregisteredModuleIsNoLongerAskedForItsStatistics) {
  Start();
  RawModule module;
  module.Set("/api/v1/metrics", Ok(R"({"cpu": 1, "memory": 2})"));
  Register("leaving", module.BackUrl());
  ASSERT_TRUE(QueriedTimes(module, 1, 12s));
  auto list = Fetch(service_->address(), "GET", "/api/v1/discovery?limit=250");
  ASSERT_TRUE(list);
  uint64_t id = 0;
  // Kept in a named value, because the loop refers into it; a temporary would be gone before the
  // first row.
  const Json listed = Json::parse(list->body);
  for (const Json& row : listed["rows"]) {
    if (row["name"] == "leaving") id = row["id"];
  }
  auto gone = Fetch(service_->address(), "DELETE", fmt::format("/api/module/v1/discovery/{}", id));
  ASSERT_TRUE(gone);
  ASSERT_EQ(gone->status, 200u) << gone->body;
  // A pass may have been under way; the two after the deregistration ask nothing.
  const int asked = module.Requests("/api/v1/metrics") + 1;
  // One extra request is allowed for the pass under way: with 1 request so far `asked` is 2, and
  // only a third fails the test. The expected result is false, so this takes its full two periods
  // and a second.
  EXPECT_FALSE(QueriedTimes(module, asked + 1, 2 * kTestStatisticsPeriod + 1s));
  auto metrics = Fetch(service_->address(), "GET", "/metrics");
  ASSERT_TRUE(metrics);
  // No retention is set here, so deregistering stops the queries but leaves the gauge at the last
  // value the module gave.
  EXPECT_THAT(metrics->body, HasSubstr("cpu_usage{service=\"leaving\"} 1\n"));
}

TEST_F(HostileModules, AnswersPastTheBodyBoundFailTheCheckAndTheQuery) {
  Start();
  const std::string endless_chunks = [] {
    // The size line of a chunk is hexadecimal, 10000 for these 65536 bytes. Sixteen chunks make
    // exactly 1 MiB, so the seventeenth goes past the bound.
    std::string chunk = fmt::format("{:x}\r\n{}\r\n", 64 << 10, std::string(64 << 10, 'x'));
    std::string bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 40; ++i) bytes += chunk;  // 2.5 MiB, never a last chunk
    return bytes;
  }();
  struct Case {
    std::string name;
    std::string health_check;
    std::string statistics;
  };
  // The three rows are the ways HTTP marks the end of a body: an announced length, chunks, and the
  // close of the connection. The last statistics answer is 3 MiB of blanks and then {}, which is
  // valid JSON, so only its size can make it fail.
  const std::vector<Case> cases = {
      // 8 GiB announced, nothing sent: refused on the announcement.
      {"declared", "HTTP/1.1 200 OK\r\nContent-Length: 8589934592\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 8589934592\r\n\r\n"},
      {"chunked", endless_chunks, endless_chunks},
      {"until-close", "HTTP/1.0 200 OK\r\n\r\n" + std::string(3 << 20, 'x'),
       "HTTP/1.0 200 OK\r\n\r\n" + std::string(3 << 20, ' ') + "{}"},
  };
  // Held by pointer, since a RawModule owns a mutex and a thread that uses its address, and so
  // cannot move when the vector grows. The order follows `cases`, so modules[i] belongs to
  // cases[i] below.
  std::vector<std::unique_ptr<RawModule>> modules;
  for (const Case& c : cases) {
    modules.push_back(std::make_unique<RawModule>());
    modules.back()->Set("/api/health-check", c.health_check);
    modules.back()->Set("/api/v1/metrics", c.statistics);
    Register(c.name, modules.back()->BackUrl());
  }
  for (const Case& c : cases) {
    auto [status, body] = Lookup(c.name);
    EXPECT_EQ(status, 500u) << c.name << ": " << body;
    // The caller gets only the general message; the reason, with the URL, is in the log.
    EXPECT_THAT(body, HasSubstr("Unhandled error")) << c.name;
  }
  std::string log = service_->LogOnceItHas("DoStatsDefault failed for service until-close");
  for (size_t i = 0; i < cases.size(); ++i) {
    // 1048576 bytes is 1 MiB, the bound that applies when no setting is given.
    EXPECT_THAT(log, HasSubstr(fmt::format("Check Get {} failed: tools logger NewTransport "
                                           "RoundTrip failed: response body larger than 1048576 "
                                           "bytes",
                                           modules[i]->BackUrl())))
        << cases[i].name;
    EXPECT_THAT(log,
                HasSubstr(fmt::format("DoStatsDefault failed for service {}: ", cases[i].name)))
        << cases[i].name;
  }
  EXPECT_THAT(log, HasSubstr("GetStats Get failed: tools logger NewTransport RoundTrip failed: "
                             "response body larger than 1048576 bytes"));
}

TEST_F(HostileModules, DeepStatisticsAreRefusedWhereTheyWouldBeBuilt) {
  // The body below is 4 MiB of opening and 4 MiB of closing brackets, 8 MiB in all. The default
  // bound would refuse it for its size, so the bound is raised to let it reach the JSON check. The
  // brackets balance, so only the depth is left to refuse.
  Start({{"KELVAROSTA_DISCOVERY_REMOTE_MAX_BODY_SIZE", "8"}});
  RawModule module;
  module.Set("/api/v1/metrics", Ok(std::string(4 << 20, '[') + std::string(4 << 20, ']')));
  Register("deep", module.BackUrl());
  std::string log = service_->LogOnceItHas("DoStatsDefault failed for service deep");
  EXPECT_THAT(log, HasSubstr("DoStatsDefault failed for service deep: statistics_service Service "
                             "DoStatsDefault getServiceHardwareStats failed: remote_service "
                             "client GetStats Get failed: JSON body nests deeper than 100 levels"));
}

TEST_F(HostileModules, APasswordInABackUrlReachesTheModuleButNoLineOrAnswer) {
  Start({{"KELVAROSTA_DISCOVERY_LOG_WITH_RESPONSE", "true"}});
  RawModule module;
  // The check fails on purpose, so that the URL goes into the error line as well as into the
  // request line.
  module.Set("/api/health-check", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\ndown");
  module.Set("/api/v1/metrics", Ok(R"({"cpu": 1, "memory": 2})"));
  const std::string back_url = module.BackUrl("probe:s3cret@");
  Register("secretive", back_url);

  auto [status, body] = Lookup("secretive");
  EXPECT_EQ(status, 500u);
  EXPECT_THAT(body, Not(HasSubstr("s3cret")));
  // The user information leaves the URL and reaches the module as a Basic authorization header.
  EXPECT_THAT(module.LastHead(), HasSubstr("\r\nAuthorization: Basic cHJvYmU6czNjcmV0\r\n"));
  ASSERT_TRUE(QueriedTimes(module, 1, 12s));

  // The form the log must use: the user name stays and the password is replaced by xxxxx.
  const std::string shown = module.BackUrl("probe:xxxxx@");
  // The module counts a request before it answers it, so the line about the finished request may
  // not be there yet when QueriedTimes returns. Hence the wait for it.
  std::string log = service_->LogOnceItHas("URL=" + shown + "/api/v1/metrics");
  EXPECT_THAT(log, HasSubstr("outgoing request | StatusCode=503 | Method=GET | URL=" + shown +
                             "/api/health-check"));
  EXPECT_THAT(log, HasSubstr("remote_service Client Check failed: " + shown +
                             " - 503 Service Unavailable"));
  EXPECT_THAT(log, Not(HasSubstr("s3cret")));
  // The record keeps what the module registered: clients need it.
  auto list = Fetch(service_->address(), "GET", "/api/v1/discovery?limit=250");
  ASSERT_TRUE(list);
  EXPECT_THAT(list->body, HasSubstr(back_url));
}

TEST_F(HostileModules, AllowedNetworksBoundWhereAProbeAndItsRedirectsGo) {
  Start({{"KELVAROSTA_DISCOVERY_REMOTE_ALLOWED_NETWORKS", "127.0.0.1/32"}});
  RawModule honest;
  honest.Set("/api/health-check", Ok("ok"));
  RawModule away;
  // The back URL itself is allowed and only the redirect leaves the network, so the address has to
  // be checked for each connection and not just for the registered URL.
  away.Set("/api/health-check",
           Redirect(fmt::format("http://127.0.0.2:{}/api/health-check", honest.port())));
  Register("honest", honest.BackUrl());
  Register("away", away.BackUrl());
  Register("elsewhere", fmt::format("http://127.0.0.3:{}", honest.port()));

  EXPECT_EQ(Lookup("honest").first, 200u);
  EXPECT_EQ(Lookup("away").first, 500u);
  EXPECT_EQ(Lookup("elsewhere").first, 500u);
  std::string log = service_->LogOnceItHas("127.0.0.3");
  EXPECT_THAT(log, HasSubstr(fmt::format("connection to 127.0.0.2 port {} refused: the address is "
                                         "not in the allowed networks",
                                         honest.port())));
  EXPECT_THAT(log, HasSubstr(fmt::format("connection to 127.0.0.3 port {} refused: the address is "
                                         "not in the allowed networks",
                                         honest.port())));
  // Only the lookup of honest itself arrived here; neither the redirect nor the third module's
  // back URL, which both carry its port, did.
  EXPECT_EQ(honest.Requests("/api/health-check"), 1);
}

TEST(HostileModulesStart, AnAllowedNetworksListThatDoesNotParseStopsTheRun) {
  Env env = BrokerEnv();
  env.emplace("KELVAROSTA_DISCOVERY_HTTP_PORT", "0");
  env.emplace("KELVAROSTA_DISCOVERY_LOG_PATH", "/tmp/discovery-e2e-logs/discovery.log");
  // The first network is valid, but a prefix of 33 is more than the 32 bits of an IPv4 address.
  // One bad entry refuses the whole list, and the run does not go on with the good one.
  env.emplace("KELVAROSTA_DISCOVERY_REMOTE_ALLOWED_NETWORKS", "127.0.0.0/8, 10.0.0.0/33");
  Completed run = RunToEnd({.args = {"run"}, .env = env});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("logLevel=fatal"));
  // The quotes around the network appear with a backslash in the log line, hence the doubled
  // escapes.
  EXPECT_THAT(run.out, HasSubstr("remote.allowed_networks is invalid: invalid network "
                                 "\\\"10.0.0.0/33\\\""));
  // The run has to stop before it listens, so that no request is ever served without the networks
  // that were asked for.
  EXPECT_THAT(run.out, Not(HasSubstr(std::string(kListening))));
}

}  // namespace
}  // namespace discovery::testing
