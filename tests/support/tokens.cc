#include "tests/support/tokens.h"

#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

namespace discovery::testing {

std::string HexSha256(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string TokensFile(const std::vector<TestToken>& tokens) {
  nlohmann::json list = nlohmann::json::array();
  for (const TestToken& t : tokens) {
    list.push_back({{"id", t.id},
                    {"name", t.name},
                    {"sha256", HexSha256(t.token)},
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
