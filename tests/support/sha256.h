// The digest by which a tokens file names a bearer token, for tests that write such files.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace discovery::testing {

// What `sha256sum` prints for `token`.
inline std::string HexSha256(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace discovery::testing
