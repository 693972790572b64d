/*
 * Checks the digest function, the parser's error texts, the rule matching and the YAML route. Most
 * documents are assembled as JSON text by Entry and TokensDocument, so a case can break one field
 * and keep the rest valid. Lookups go through Sha256 of the plain token, as they would for a
 * client's token.
 */
#include "src/access_control/tokens.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace discovery::access_control {
namespace {

using ::testing::HasSubstr;

// sha256("alpha") and sha256("beta").
constexpr std::string_view kAlpha =
    "8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8";
constexpr std::string_view kBeta =
    "f44e64e75f3948e9f73f8dfa94721c4ce8cbb4f265c4790c702b2d41cfbf2753";

// Takes entries already joined by commas. Text that is not valid JSON throws here, before the code
// under test runs.
nlohmann::json TokensDocument(std::string_view entries) {
  return nlohmann::json::parse(std::string(R"({"tokens": [)") + std::string(entries) + "]}");
}

// The digest and the rules are pasted in unchecked, which lets a case pass a malformed digest or
// rule. `rules` comes without its list brackets.
std::string Entry(uint64_t id, std::string_view digest, std::string_view rules) {
  return "{\"id\": " + std::to_string(id) + ", \"name\": \"n\", \"sha256\": \"" +
         std::string(digest) + "\", \"rules\": [" + std::string(rules) + "]}";
}

TEST(Tokens, DigestIsTheSha256OfTheToken) {
  Digest digest = Sha256("alpha");
  std::string hex;
  // The zero padding matters: a byte of 10 must give "0a", or the text would fall short of 64
  // digits.
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  EXPECT_EQ(hex, kAlpha);
}

TEST(Tokens, FileErrorsSayWhatIsWrong) {
  // A valid rule for the cases whose fault lies elsewhere. The duplicate cases repeat either the
  // id or the digest, not both, so each reaches its own check. Dropping the first digit leaves 63;
  // adding "A" restores the length and leaves the upper-case letter as the fault.
  const std::string read = R"({"prefix": "", "access": "read"})";
  struct Case {
    std::string document;
    std::string error;
  } cases[] = {
      {R"({"token": []})", "\"tokens\" is missing or not a list"},
      {R"([])", "\"tokens\" is missing or not a list"},
      {TokensDocument(R"({"id": "seven", "sha256": ")" + std::string(kAlpha) + "\"}").dump(),
       "tokens[0]: \"id\" must be a whole number"},
      {TokensDocument(Entry(7, kAlpha, read) + "," + Entry(7, kBeta, read)).dump(),
       "tokens[1]: id 7 is used by tokens[0] too"},
      {TokensDocument(Entry(7, kAlpha, read) + "," + Entry(8, kAlpha, read)).dump(),
       "tokens[1]: its sha256 is that of tokens[0] too"},
      {TokensDocument(Entry(7, kAlpha.substr(1), read)).dump(),
       "tokens[0]: \"sha256\" must be 64 lower-case hexadecimal digits"},
      {TokensDocument(Entry(7, fmt::format("{}A", kAlpha.substr(1)), read)).dump(),
       "tokens[0]: \"sha256\" must be 64 lower-case hexadecimal digits"},
      {TokensDocument(Entry(7, kAlpha, R"({"name": "a", "access": "admin"})")).dump(),
       "tokens[0].rules[0]: \"access\" must be \"read\" or \"write\", not \"admin\""},
      {TokensDocument(Entry(7, kAlpha, R"({"name": "a", "prefix": "b", "access": "read"})")).dump(),
       "tokens[0].rules[0] must have exactly one of \"name\" and \"prefix\""},
      {TokensDocument(Entry(7, kAlpha, read + R"(, {"access": "read"})")).dump(),
       "tokens[0].rules[1] must have exactly one of \"name\" and \"prefix\""},
  };
  for (const Case& c : cases) {
    auto set = TokenSet::Parse(nlohmann::json::parse(c.document));
    ASSERT_FALSE(set) << c.document;
    // A substring is enough, as some messages go on after the quoted part, such as the hint naming
    // sha256sum.
    EXPECT_THAT(set.error().Text(), HasSubstr(c.error)) << c.document;
  }
}

TEST(Tokens, RulesCoverNamesAndPrefixesAndWriteIncludesRead) {
  auto set = TokenSet::Parse(TokensDocument(
      Entry(
          7, kAlpha,
          R"({"prefix": "billing-", "access": "write"}, {"name": "discovery", "access": "read"})") +
      "," + Entry(8, kBeta, R"({"prefix": "", "access": "read"})")));
  ASSERT_TRUE(set) << set.error().Text();
  const Token* billing = set->Find(Sha256("alpha"));
  ASSERT_NE(billing, nullptr);
  EXPECT_EQ(billing->info.id, 7u);
  EXPECT_TRUE(billing->May(Access::kWrite, "billing-eu"));
  EXPECT_TRUE(billing->May(Access::kRead, "billing-eu"));
  EXPECT_TRUE(billing->May(Access::kRead, "discovery"));
  EXPECT_FALSE(billing->May(Access::kWrite, "discovery"));
  // A name rule matches the whole name, so a longer name that begins with it is not covered.
  EXPECT_FALSE(billing->May(Access::kRead, "discovery-2"));
  // The prefix includes the hyphen, which "billing" lacks.
  EXPECT_FALSE(billing->May(Access::kRead, "billing"));
  EXPECT_TRUE(billing->write_some && !billing->read_all);

  const Token* reader = set->Find(Sha256("beta"));
  ASSERT_NE(reader, nullptr);
  // A read rule with prefix "" sets read_all but neither of the write flags.
  EXPECT_TRUE(reader->read_all && !reader->write_some && !reader->write_all);
  EXPECT_EQ(set->Find(Sha256("gamma")), nullptr);
}

TEST(Tokens, YamlFileGivesNumbersAsText) {
  auto path = std::filesystem::path(::testing::TempDir()) / "tokens.yaml";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before it is read back.
  std::ofstream(path) << "tokens:\n  - id: 3\n    name: ops\n    sha256: " << kAlpha
                      << "\n    rules:\n      - prefix: \"\"\n        access: write\n";
  auto set = ReadTokensFile(path.string());
  ASSERT_TRUE(set) << set.error().Text();
  const Token* ops = set->Find(Sha256("alpha"));
  ASSERT_NE(ops, nullptr);
  // The id passes through the text branch of WholeNumber if YAML delivers it as a string.
  EXPECT_EQ(ops->info.id, 3u);
  EXPECT_EQ(ops->info.username, "ops");
  EXPECT_TRUE(ops->write_all);

  auto missing = ReadTokensFile((path.parent_path() / "none.json").string());
  ASSERT_FALSE(missing);
  // The file name reaches the error through the wrapping in ReadTokensFile.
  EXPECT_THAT(missing.error().Text(), HasSubstr("none.json"));
}

}  // namespace
}  // namespace discovery::access_control
