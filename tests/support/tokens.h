// Tokens files for end-to-end tests of access control: the file the service reads its bearer
// tokens from, in a scratch folder made before the service starts.
//
//   Scratch scratch;
//   Service service(AuthEnv(scratch.Write("tokens.json", TokensFile({reader, admin}))));
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/service.h"

namespace discovery::testing {

struct TestToken {
  int id;
  std::string name;
  std::string token;
  std::string rules;  // JSON list
};

// A tokens file that holds `tokens`, each by its hash.
std::string TokensFile(const std::vector<TestToken>& tokens);

// The settings that turn access control on with `tokens_file`.
Env AuthEnv(const std::filesystem::path& tokens_file);

// A folder of the test's own, removed with the object.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::filesystem::path Write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace discovery::testing
