/*
 * Runs ParseLabels over a table of accepted and refused documents, with the count and size limits
 * tried on both sides, then checks how Labels compare and share storage. The large documents are
 * built from the limits' constants, but the expected messages spell out 64 and 16384, so a changed
 * limit needs new texts here.
 */
#include "src/app_models/labels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace discovery::app_models {
namespace {

using ::testing::HasSubstr;

// The key goes in unescaped, so it must hold nothing that JSON would escape.
std::string Pair(std::string_view key, size_t value_size) {
  return "\"" + std::string(key) + "\":\"" + std::string(value_size, 'v') + "\"";
}

// An object of `count` labels k0…k<count-1> with empty values.
std::string Many(size_t count) {
  std::string out = "{";
  // Many(2) gives {"k0":"","k1":""}.
  for (size_t i = 0; i < count; ++i) out += (i ? "," : "") + Pair("k" + std::to_string(i), 0);
  return out + "}";
}

TEST(ParseLabels, KeepsValidLabelsInKeyOrderAndNamesWhatIsWrongWithTheRest) {
  struct Case {
    std::string json;
    // Labels as "key=value;" in order, or a part of the error's text.
    std::string want;
    bool ok;
  };
  // 16 KiB exactly: "a" and 16383 bytes of value.
  const std::string at_size_limit = "{" + Pair("a", kMaxLabelBytes - 1) + "}";
  // Two labels of 1 + 8192 bytes make 16386, two over the limit, though neither breaks it alone.
  const std::string over_size_limit =
      "{" + Pair("a", kMaxLabelBytes / 2) + "," + Pair("b", kMaxLabelBytes / 2) + "}";
  const Case cases[] = {
      {"null", "", true},
      {"{}", "", true},
      {R"({"zone":"b","Team":"files \"ü\"","_x9":""})", "Team=files \"ü\";_x9=;zone=b;", true},
      {Many(kMaxLabels), "", true},
      {at_size_limit, "", true},
      {"[]", "expected an object, got array", false},
      {R"("team")", "expected an object, got string", false},
      {"3", "expected an object, got number", false},
      {R"({"team":1})", R"(the value of "team" is number, not text)", false},
      {R"({"team":null})", R"(the value of "team" is null, not text)", false},
      {R"({"team":{"a":"b"}})", R"(the value of "team" is object, not text)", false},
      {R"({"9lives":"x"})", R"(key "9lives" does not match)", false},
      {R"({"":"x"})", R"(key "" does not match)", false},
      {R"({"team-a":"x"})", R"(key "team-a" does not match)", false},
      {R"({"t\u00e9am":"x"})", R"(key "téam" does not match)", false},
      {Many(kMaxLabels + 1), "65 labels, at most 64", false},
      {over_size_limit, "16386 bytes of keys and values, at most 16384", false},
  };
  for (const Case& c : cases) {
    auto labels = ParseLabels(c.json);
    const std::string input = c.json.substr(0, 80);
    // Stops the test on a mismatch, because the lines below read the error or the value according
    // to c.ok.
    ASSERT_EQ(labels.has_value(), c.ok) << input;
    if (!c.ok) {
      EXPECT_THAT(labels.error().Text(), HasSubstr(c.want)) << input;
      EXPECT_THAT(labels.error().Text(), HasSubstr("\"labels\": ")) << input;
      continue;
    }
    std::string got;
    for (const auto& [key, value] : labels->Entries()) got += key + "=" + value + ";";
    // The long accepted documents leave `want` empty, so their entries are not compared here; the
    // count of the 64 labels is checked after the loop.
    if (c.json.size() < 100) {
      EXPECT_EQ(got, c.want) << input;
    }
    EXPECT_EQ(labels->Empty(), labels->Entries().empty()) << input;
  }
  EXPECT_EQ(ParseLabels(Many(kMaxLabels))->Entries().size(), kMaxLabels);
}

TEST(Labels, CompareByContentAndCopiesShareOneBlock) {
  // Each call builds its own block, so equality with a second team("files") has to come from the
  // content.
  auto team = [](std::string value) { return Labels({Labels::Entry("team", std::move(value))}); };
  Labels a = team("files");
  Labels copy = a;
  EXPECT_EQ(copy.Entries().data(), a.Entries().data());
  EXPECT_EQ(a, team("files"));
  EXPECT_NE(a, team("docs"));
  EXPECT_NE(a, Labels());
  EXPECT_TRUE(Labels(std::vector<Labels::Entry>{}).Empty());
}

}  // namespace
}  // namespace discovery::app_models
