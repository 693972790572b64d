/*
 * Builds the JSON tokens file, in which each bearer token appears by its SHA-256 hash, the
 * settings that point the service at it, and a temporary folder that holds it for as long as its
 * object lives.
 */
#include "tests/support/tokens.h"

#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/testing/sha256.h"

namespace discovery::testing {

std::string TokensFile(const std::vector<TestToken>& tokens) {
  nlohmann::json list = nlohmann::json::array();
  for (const TestToken& t : tokens) {
    // The rules are parsed so that they land as a nested list, not a quoted string; malformed JSON
    // throws here.
    list.push_back({{"id", t.id},
                    {"name", t.name},
                    {"sha256", tools::testing::HexSha256(t.token)},
                    {"rules", nlohmann::json::parse(t.rules)}});
  }
  return nlohmann::json{{"tokens", list}}.dump(2);
}

Env AuthEnv(const std::filesystem::path& tokens_file) {
  return {{"KELVAROSTA_DISCOVERY_AUTH_ENABLED", "true"},
          {"KELVAROSTA_DISCOVERY_AUTH_TOKENS_FILE", tokens_file.string()}};
}

Scratch::Scratch() {
  static int counter = 0;
  // Process id and counter keep folders apart, e.g. discovery-auth-4711-1, then
  // discovery-auth-4711-2.
  dir_ = std::filesystem::temp_directory_path() /
         fmt::format("discovery-auth-{}-{}", ::getpid(), ++counter);
  std::filesystem::create_directories(dir_);
}

Scratch::~Scratch() { std::filesystem::remove_all(dir_); }

std::filesystem::path Scratch::Write(const std::string& name, const std::string& text) const {
  std::ofstream(dir_ / name, std::ios::trunc) << text;
  return dir_ / name;
}

}  // namespace discovery::testing
