/*
 * Checks that the record is found by both its key and its stored type, and that it survives a
 * round trip through JSON.
 */
#include "tools/authentication/authentication.h"

#include <gtest/gtest.h>

#include <string>

namespace tools::authentication {
namespace {

TEST(Authentication, RecordIsFoundOnlyWhenStoredAsOne) {
  types::AuthenticationInfo info{.id = 42, .username = "ann", .shared = true};
  // The key is spelled out here, so changing kAuthenticationInfoKey makes this lookup fail.
  Context with_info = context::WithValue(context::Background(), "authenticationInfo", info);
  Context with_text =
      context::WithValue(context::Background(), "authenticationInfo", std::string("ann"));

  EXPECT_EQ(MustGetAuthenticatedInfo(with_info), info);
  EXPECT_EQ(MustGetAuthenticatedInfo(with_text), std::nullopt);
  EXPECT_EQ(MustGetAuthenticatedInfo(context::Background()), std::nullopt);
}

TEST(Authentication, RecordTravelsAsJsonWithLowerCaseKeys) {
  types::AuthenticationInfo info{.id = 7, .username = "bob", .shared = false};
  nlohmann::json json = info;
  // nlohmann::json sorts object keys, so "shared" precedes "username" whatever the order of the
  // fields.
  EXPECT_EQ(json.dump(), R"({"id":7,"shared":false,"username":"bob"})");
  EXPECT_EQ(json.get<types::AuthenticationInfo>(), info);
}

}  // namespace
}  // namespace tools::authentication
