/*
 * Checks how the broker address is put together and how a failed dial words its error, without
 * needing a running broker.
 */
#include "tools/rabbitmq/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/testing/http_client.h"

namespace tools::rabbitmq {
namespace {

using ::testing::StartsWith;

TEST(JoinHostPort, BracketsAnIpv6LiteralOnly) {
  EXPECT_EQ(JoinHostPort("::1", "5672"), "[::1]:5672");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "5672"), "127.0.0.1:5672");
  EXPECT_EQ(JoinHostPort("rabbit.local", "5673"), "rabbit.local:5673");
}

TEST(Dial, FailsWithTheAddressAndNeverThePassword) {
  tools::testing::RefusedPort nobody;
  std::string port = std::to_string(nobody.port());
  auto refused = Dial({.host = "127.0.0.1", .port = port, .password = "s3cret"});
  ASSERT_FALSE(refused);
  // Only the prefix is compared, because the reason after it comes from the failed attempt; the
  // malformed port below has a fixed reason, so there the whole text must match.
  EXPECT_THAT(refused.error().Text(), StartsWith("dial 127.0.0.1:" + port + ": "));
  EXPECT_EQ(refused.error().Text().find("s3cret"), std::string::npos);

  auto bad_port = Dial({.host = "::1", .port = "56x"});
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(bad_port.error().Text(), "dial [::1]:56x: invalid port");
}

}  // namespace
}  // namespace tools::rabbitmq
