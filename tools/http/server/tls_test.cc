// The listener with TLS on, over real sockets: what a client that trusts the authority gets,
// what every other client gets, and the pair's reload.
#include <filesystem>
#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/http/server/server.h"
#include "tools/http/server/tls.h"
#include "tools/testing/http_client.h"
#include "tools/testing/test_certificates.h"

namespace tools::http_server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tools::testing::HttpConnection;
using tools::testing::TestCertificates;

http::Task<> Hello(http::Request& request, http::Response& response) {
  response.body = "hello " + request.path;
  co_return;
}

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = certificates_.Issue("first");
    certificates_.Serve(first_);
  }

  void Start(Options options = {}) {
    auto tls = TlsCredentials::Load(certificates_.served_cert_file(),
                                    certificates_.served_key_file());
    ASSERT_TRUE(tls) << tls.error().Text();
    tls_ = *tls;
    options.address = "127.0.0.1:0";
    options.threads = 2;
    options.tls = tls_;
    server_ = NewServer(Hello, options);
    ASSERT_TRUE(server_->Listen());
    address_ = server_->ListenAddress();
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(Context()); });
  }

  void TearDown() override {
    if (!server_) return;
    auto [scope, cancel] = context::WithTimeout(Context(), 10s);
    (void)server_->Shutdown(scope);
    if (serving_.valid()) serving_.get();
  }

  // A TLS connection that trusts `ca_file` only.
  Result<HttpConnection> DialTls(const std::string& ca_file) {
    auto connection = HttpConnection::Dial(address_, 5s);
    if (!connection) return connection;
    if (auto started = connection->StartTls(ca_file); !started) return Fail(started.error());
    return connection;
  }

  // One kept-alive request on `connection`: its status and body, or why there is none.
  static std::string Get(HttpConnection& connection, std::string_view path) {
    auto sent = connection.Send(fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n\r\n", path));
    if (!sent) return sent.error().Text();
    auto reply = connection.Read();
    if (!reply) return reply.error().Text();
    return fmt::format("{} {}", reply->status, reply->body);
  }

  TestCertificates certificates_;
  TestCertificates::Issued first_;
  std::shared_ptr<TlsCredentials> tls_;
  std::unique_ptr<Server> server_;
  std::string address_;
  std::future<Status> serving_;
};

TEST_F(TlsServerTest, AnswersAClientThatTrustsTheAuthorityAndNoOtherOne) {
  Start();
  auto trusting = DialTls(first_.ca_file);
  ASSERT_TRUE(trusting) << trusting.error().Text();
  EXPECT_EQ(Get(*trusting, "/a"), "200 hello /a");
  EXPECT_EQ(Get(*trusting, "/b"), "200 hello /b");  // kept alive

  const TestCertificates::Issued other = certificates_.Issue("other");
  auto doubting = DialTls(other.ca_file);
  ASSERT_FALSE(doubting);
  EXPECT_THAT(doubting.error().Text(), HasSubstr("certificate verify failed"));
}

// Whatever a client sends that is no TLS handshake, or when it sends nothing or half of one, it
// is closed without an HTTP answer (by the handshake's failure, or by the header time-out), and
// the server serves the next client.
TEST_F(TlsServerTest, ClosesAClientThatDoesNotCompleteAHandshake) {
  Start({.header_timeout = 1s});
  const struct {
    std::string name;
    std::string bytes;
  } kCases[] = {
      {"plain HTTP", "GET /a HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"nothing", ""},
      {"half a client hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto connection = HttpConnection::Dial(address_, 5s);
    ASSERT_TRUE(connection);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(connection->Send(c.bytes));
    auto answer = connection->Read();
    ASSERT_FALSE(answer) << "answered " << answer->status;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
  auto trusting = DialTls(first_.ca_file);
  ASSERT_TRUE(trusting) << trusting.error().Text();
  EXPECT_EQ(Get(*trusting, "/after"), "200 hello /after");
}

// A client stuck in its handshake holds its connection like an idle one: at the cap it makes
// room for a new client.
TEST_F(TlsServerTest, AClientStuckInItsHandshakeMakesRoomAtTheCap) {
  Start({.max_connections = 1});
  auto stuck = HttpConnection::Dial(address_, 5s);
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(stuck->Send(std::string("\x16\x03\x01", 3)));
  auto trusting = DialTls(first_.ca_file);
  ASSERT_TRUE(trusting) << trusting.error().Text();
  EXPECT_EQ(Get(*trusting, "/new"), "200 hello /new");
  EXPECT_FALSE(stuck->Read());
}

TEST_F(TlsServerTest, AReloadServesTheNewPairToNewClientsAndOpenConnectionsKeepTheirs) {
  Start();
  auto before = DialTls(first_.ca_file);
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_EQ(before->PeerSubject(), "/CN=first");

  const TestCertificates::Issued second = certificates_.Issue("second");
  certificates_.Serve(second);
  ASSERT_TRUE(tls_->Reload());

  auto after = DialTls(second.ca_file);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->PeerSubject(), "/CN=second");
  EXPECT_EQ(Get(*after, "/new"), "200 hello /new");
  EXPECT_FALSE(DialTls(first_.ca_file));
  EXPECT_EQ(Get(*before, "/old"), "200 hello /old");
}

TEST_F(TlsServerTest, AReloadOfAPairThatDoesNotLoadKeepsTheCurrentOne) {
  Start();
  const TestCertificates::Issued second = certificates_.Issue("second");
  // The new certificate with the old key: a pair that does not belong together.
  std::filesystem::copy_file(second.cert_file, certificates_.served_cert_file(),
                             std::filesystem::copy_options::overwrite_existing);
  Status reloaded = tls_->Reload();
  ASSERT_FALSE(reloaded);
  EXPECT_THAT(reloaded.error().Text(), HasSubstr("does not match"));

  auto still = DialTls(first_.ca_file);
  ASSERT_TRUE(still) << still.error().Text();
  EXPECT_EQ(still->PeerSubject(), "/CN=first");
}

TEST(TlsCredentials, LoadSaysWhichFileFailsAndWhy) {
  TestCertificates certificates;
  const TestCertificates::Issued a = certificates.Issue("a");
  const TestCertificates::Issued b = certificates.Issue("b");
  const std::string missing = (certificates.dir() / "missing.pem").string();
  const struct {
    std::string cert;
    std::string key;
    std::string error;
  } kCases[] = {
      {missing, a.key_file, "tls: certificate file " + missing + ": No such file or directory"},
      {a.cert_file, missing, "tls: key file " + missing + ": No such file or directory"},
      {a.key_file, a.key_file, "tls: certificate file " + a.key_file + ": "},
      {a.cert_file, a.cert_file, "tls: key file " + a.cert_file + ": "},
      {a.cert_file, b.key_file, "does not match certificate file " + a.cert_file},
  };
  for (const auto& c : kCases) {
    auto loaded = TlsCredentials::Load(c.cert, c.key);
    ASSERT_FALSE(loaded) << c.cert << " " << c.key;
    EXPECT_THAT(loaded.error().Text(), HasSubstr(c.error));
  }
  EXPECT_TRUE(TlsCredentials::Load(a.cert_file, a.key_file));
}

}  // namespace
}  // namespace tools::http_server
