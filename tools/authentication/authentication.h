// Reading the caller's authentication record from a request context.
#pragma once

#include <optional>
#include <string_view>

#include "tools/context/context.h"
#include "tools/types/authentication_info.h"

namespace tools::authentication {

// The key under which a request context holds the caller's types::AuthenticationInfo.
inline constexpr std::string_view kAuthenticationInfoKey = "authenticationInfo";

// The record stored under kAuthenticationInfoKey; nothing when the context holds none or holds a
// value of another kind there. Never fails.
std::optional<types::AuthenticationInfo> MustGetAuthenticatedInfo(const Context& ctx);

}  // namespace tools::authentication
