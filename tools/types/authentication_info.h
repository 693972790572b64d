// Who made a request, as an authenticating middleware records it in the request context.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tools::types {

struct AuthenticationInfo {
  uint64_t id = 0;
  std::string username;
  bool shared = false;

  friend bool operator==(const AuthenticationInfo&, const AuthenticationInfo&) = default;
};

// JSON keys "id", "username", "shared".
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AuthenticationInfo, id, username, shared)

}  // namespace tools::types
