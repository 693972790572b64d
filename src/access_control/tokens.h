// Bearer tokens and what they allow. The tokens file holds no token, only the SHA-256 digest of
// each, with the token's identifier, its name and its rules:
//
//   {"tokens": [{"id": 7, "name": "billing", "sha256": "<64 lower-case hex digits>",
//                "rules": [{"prefix": "billing-", "access": "write"},
//                          {"name": "discovery", "access": "read"}]}]}
//
// A rule covers one module by its exact `name`, or every module whose name starts with `prefix`
// ("" covers all); "write" includes "read". A request's token is found by the digest of what the
// client sent: one SHA-256 and one probe of a table, without allocating.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/errors/errors.h"
#include "tools/types/authentication_info.h"

namespace discovery::access_control {

enum class Access { kRead, kWrite };

struct Rule {
  std::string text;  // the module's name, or the prefix when `prefix`
  bool prefix = false;
  Access access = Access::kRead;

  bool Covers(std::string_view module) const {
    return prefix ? module.starts_with(text) : module == text;
  }
};

using Digest = std::array<unsigned char, 32>;

struct Token {
  uint64_t id = 0;
  std::string name;
  Digest digest{};
  std::vector<Rule> rules;
  // The record that request scopes carry for the token (identifier and name).
  tools::types::AuthenticationInfo info;
  // What the rules add up to, worked out once when the file is read.
  bool read_some = false;   // any rule
  bool write_some = false;  // any rule with "write"
  bool read_all = false;    // a rule with prefix ""
  bool write_all = false;   // a rule with prefix "" and "write"

  bool May(Access access, std::string_view module) const;
};

// The tokens of one file, found by digest.
class TokenSet {
 public:
  // Reads the document of a tokens file (JSON, or YAML where numbers come as text). Fails with
  // the first problem: no "tokens" list, an identifier that is not a whole number or is used
  // twice, a digest that is not 64 lower-case hexadecimal digits or is used twice, a rule with
  // both or neither of "name" and "prefix", an access other than "read" and "write".
  static tools::Result<TokenSet> Parse(const nlohmann::json& document);

  // The token whose digest is `digest`, or null. Digests are compared in constant time.
  const Token* Find(const Digest& digest) const;
  size_t size() const { return tokens_.size(); }

 private:
  std::vector<Token> tokens_;
  // Open addressing by the digest's first eight bytes: index + 1 of a token, 0 for a free slot.
  std::vector<uint32_t> slots_;
};

// SHA-256 of `text`. Each thread keeps one digest context, so a call allocates nothing after a
// thread's first.
Digest Sha256(std::string_view text);

// A tokens file (JSON, or YAML by the extension .yaml or .yml) read into a set; the error names
// the file and says what is wrong with it.
tools::Result<TokenSet> ReadTokensFile(std::string_view path);

}  // namespace discovery::access_control
