/*
 * Copies the caller's record out of the request context, turning a null lookup result into an
 * empty optional.
 */
#include "tools/authentication/authentication.h"

namespace tools::authentication {

std::optional<types::AuthenticationInfo> MustGetAuthenticatedInfo(const Context& ctx) {
  if (const auto* info = ctx.ValueAs<types::AuthenticationInfo>(kAuthenticationInfoKey)) {
    return *info;
  }
  return std::nullopt;
}

}  // namespace tools::authentication
