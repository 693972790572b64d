// The service over HTTPS, and its probes of modules that speak HTTPS: certificates from a
// throwaway authority for 127.0.0.1, made by the openssl command for each test.
#include <signal.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tools/http/server/tls.h"
#include "tools/testing/fake_module.h"
#include "tools/testing/http_client.h"
#include "tools/testing/test_certificates.h"

namespace discovery::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using tools::testing::Fetch;
using tools::testing::HttpConnection;
using tools::testing::TestCertificates;

// A TLS connection to `address` that trusts `ca_file` alone.
tools::Result<HttpConnection> DialTls(const std::string& address, const std::string& ca_file) {
  // The 10 s limit is handed to the dial; the TLS handshake is a separate step on the connected
  // socket, so a refused certificate comes back as the error of StartTls, with the connection
  // dropped.
  auto connection = HttpConnection::Dial(address, 10s);
  if (!connection) return connection;
  if (auto started = connection->StartTls(ca_file); !started) return tools::Fail(started.error());
  return connection;
}

// Opens a new connection for each request, so every call goes through a handshake and sees the
// certificate served at that moment. A failure to dial, shake hands or send is returned as the
// error, before any read.
tools::Result<tools::testing::HttpReply> HttpsGet(const std::string& address,
                                                  const std::string& ca_file,
                                                  std::string_view target) {
  auto connection = DialTls(address, ca_file);
  if (!connection) return tools::Fail(connection.error());
  auto sent = connection->Send(
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target, address));
  if (!sent) return tools::Fail(sent.error());
  return connection->Read();
}

// Starts each test with a service that already serves the "first" pair. The service is given the
// served paths, not those of the issued pair, so a test can swap the files beneath it with Serve
// and have them read again on SIGHUP.
class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = certificates_.Issue("first");
    // The pair has to be in place before the service starts, because a pair that does not load
    // ends the run.
    certificates_.Serve(first_);
    service_ = std::make_unique<Service>(
        Env{{"KELVAROSTA_DISCOVERY_HTTP_TLS_CERT_FILE", certificates_.served_cert_file()},
            {"KELVAROSTA_DISCOVERY_HTTP_TLS_KEY_FILE", certificates_.served_key_file()}});
    // A fatal failure here keeps the test body from running, so the tests can use address()
    // without checking it.
    ASSERT_TRUE(service_->Ready());
    ASSERT_TRUE(service_->https()) << "the listening line names no https listener";
  }

  // Declared before service_ and so destroyed after it: the certificate files outlast the process
  // that reads them.
  TestCertificates certificates_;
  TestCertificates::Issued first_;
  std::unique_ptr<Service> service_;
};

TEST_F(Https, AnswersClientsThatTrustItsAuthorityAndClosesEveryOtherOne) {
  auto health = HttpsGet(service_->address(), first_.ca_file, "/api/health-check");
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->status, 200u);
  EXPECT_THAT(health->body, HasSubstr("\"version\""));

  // The service still presents the "first" certificate; this second issue only supplies an
  // authority that did not sign it, so the client is the side that refuses.
  const TestCertificates::Issued other = certificates_.Issue("other");
  auto doubting = DialTls(service_->address(), other.ca_file);
  ASSERT_FALSE(doubting);
  EXPECT_THAT(doubting.error().Text(), HasSubstr("certificate verify failed"));

  // Plain HTTP to the port: no answer, a closed connection, and the service serves on.
  auto plain = Fetch(service_->address(), "GET", "/api/health-check");
  EXPECT_FALSE(plain) << "answered " << plain->status;
  // A new handshake after the two failed clients shows that neither of them brought the listener
  // down.
  auto again = HttpsGet(service_->address(), first_.ca_file, "/api/health-check");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->status, 200u);
}

TEST_F(Https, SighupServesANewPairAndKeepsTheCurrentOneWhenTheNewOneDoesNotLoad) {
  const TestCertificates::Issued second = certificates_.Issue("second");
  certificates_.Serve(second);
  service_->process().Signal(SIGHUP);
  // Waiting for the log line orders the steps: a dial right after the signal could still meet the
  // old certificate. LogOnceItHas returns the log even when its wait runs out, so the text is
  // checked again.
  EXPECT_THAT(service_->LogOnceItHas("reloaded http.tls"), HasSubstr("reloaded http.tls"));
  auto renewed = DialTls(service_->address(), second.ca_file);
  ASSERT_TRUE(renewed) << renewed.error().Text();
  // Trusting the second authority already rules out the first pair; the subject confirms which
  // certificate was presented.
  EXPECT_EQ(renewed->PeerSubject(), "/CN=second");

  const std::string cert_file = certificates_.served_cert_file();
  // Only the certificate is overwritten, and the key of "second" stays, so the reload fails on the
  // certificate file, which the expected message names.
  std::ofstream(cert_file, std::ios::trunc) << "not a certificate\n";
  service_->process().Signal(SIGHUP);
  const std::string log = service_->LogOnceItHas("http.tls reload failed");
  EXPECT_THAT(log, HasSubstr("logLevel=error"));
  EXPECT_THAT(log, HasSubstr("http.tls reload failed, keeping the current one: tls: certificate "
                             "file " + cert_file));
  // The pair kept is the last one that loaded, "second", not the one from startup, hence its
  // authority here.
  auto kept = HttpsGet(service_->address(), second.ca_file, "/api/health-check");
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->status, 200u);
}

// Only one of the two files, or a pair that does not load: the run ends with status 1 and one
// fatal line that says why, before it listens.
TEST(HttpsStart, APairThatCannotBeServedStopsTheRun) {
  TestCertificates certificates;
  const TestCertificates::Issued a = certificates.Issue("a");
  const TestCertificates::Issued b = certificates.Issue("b");
  // An empty string stands for a setting left out: the first two cases expect the same message as
  // a missing file setting. The third pairs the certificate of "a" with the key of "b", each valid
  // alone, and the fourth names a key path that does not exist.
  const struct {
    std::string cert;
    std::string key;
    std::string line;
  } kCases[] = {
      {a.cert_file, "", "http.tls.cert_file is set without http.tls.key_file"},
      {"", a.key_file, "http.tls.key_file is set without http.tls.cert_file"},
      {a.cert_file, b.key_file,
       fmt::format("http.tls cannot be served: tls: key file {} does not match certificate file {}",
                   b.key_file, a.cert_file)},
      {a.cert_file, a.cert_file + ".missing",
       fmt::format("tls: key file {}.missing: No such file or directory", a.cert_file)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    // These runs end by themselves and so bypass Service, which expects a listening server; the
    // broker, port and log path are therefore set by hand.
    Env env = BrokerEnv();
    env.emplace("KELVAROSTA_DISCOVERY_HTTP_PORT", "0");
    env.emplace("KELVAROSTA_DISCOVERY_LOG_PATH", (certificates.dir() / "discovery.log").string());
    env.emplace("KELVAROSTA_DISCOVERY_HTTP_TLS_CERT_FILE", c.cert);
    env.emplace("KELVAROSTA_DISCOVERY_HTTP_TLS_KEY_FILE", c.key);
    // Returns once the process has exited, so status and output are complete when checked.
    Completed run = RunToEnd({.args = {"run"}, .env = env});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, HasSubstr("logLevel=fatal"));
    EXPECT_THAT(run.out, HasSubstr(c.line));
    // Absence of the listening line shows that the pair is checked before the port is served.
    EXPECT_THAT(run.out, Not(HasSubstr(std::string(kListening))));
  }
}

// A module that speaks HTTPS with a certificate of an authority that only remote.ca_file names:
// with it the lookup's health check and the statistics queries reach the module; without it the
// check fails like any transport failure.
TEST(HttpsModules, AreProbedWhenTheConfiguredAuthorityVouchesForThem) {
  TestCertificates certificates;
  const TestCertificates::Issued pair = certificates.Issue("module");
  auto tls = tools::http_server::TlsCredentials::Load(pair.cert_file, pair.key_file);
  ASSERT_TRUE(tls) << tls.error().Text();
  tools::testing::FakeModule module(*tls);
  module.SetStatistics(R"({"cpu": 42.5, "memory": 7})");
  ASSERT_THAT(module.BackUrl(), ::testing::StartsWith("https://"));

  // Both rounds share one module but start a service each, so the module's count of checks runs on
  // from the first round into the second.
  for (bool with_authority : {true, false}) {
    SCOPED_TRACE(with_authority ? "with remote.ca_file" : "without remote.ca_file");
    Env env = {kStatisticsEverySecond};
    if (with_authority) env.emplace("KELVAROSTA_DISCOVERY_REMOTE_CA_FILE", pair.ca_file);
    Service service(env);
    ASSERT_TRUE(service.Ready());
    // An interval of 3600 s keeps the module from missing a heartbeat during the test, so the
    // lookup's outcome depends on the probe alone.
    nlohmann::json body = {{"name", "secure"},  {"type", "core"},
                           {"version", "1.0"},  {"back_url", module.BackUrl()},
                           {"heartbeat_interval", 3600}};
    auto registered = service.Call("POST", "/api/module/v1/discovery", body.dump());
    ASSERT_TRUE(registered);
    ASSERT_EQ(registered->status, 200u) << registered->body;

    // Taken after registration, so that only checks caused by the lookup are counted: with 3 here,
    // the trusted round must end at 4 and the other must stay at 3.
    const int checks = module.checks();
    auto lookup = service.Call("GET", "/api/v1/discovery/secure");
    ASSERT_TRUE(lookup);
    if (!with_authority) {
      EXPECT_EQ(lookup->status, 500u) << lookup->body;
      EXPECT_EQ(module.checks(), checks);  // the handshake failed before any request
      continue;
    }
    EXPECT_EQ(lookup->status, 200u) << lookup->body;
    EXPECT_EQ(module.checks(), checks + 1);
    // The statistics pass (every second here) reads the module's figures over HTTPS as well.
    std::string metrics;
    // Polls every 100 ms, since the figure appears only after a pass has queried the module. If 20
    // s go by without it, the loop ends with the last reply in metrics and the check below fails
    // showing that text.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      auto reply = service.Call("GET", "/metrics");
      ASSERT_TRUE(reply);
      metrics = reply->body;
      if (metrics.find("cpu_usage{service=\"secure\"} 42.5") != std::string::npos) break;
    }
    EXPECT_THAT(metrics, HasSubstr("cpu_usage{service=\"secure\"} 42.5"));
  }
}

}  // namespace
}  // namespace discovery::testing
