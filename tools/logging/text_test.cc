#include "tools/logging/text.h"

#include <gtest/gtest.h>

namespace tools::logging {
namespace {

TEST(LogText, ValuesAreBareOnlyWhenEveryCharacterIsSafe) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"abc-1.2/x_y@z^w+v", "abc-1.2/x_y@z^w+v"},
      {"two words", "\"two words\""},
      {"line\n", "\"line\\n\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\r", "\"tab\\there\\r\""},
      {"k=v", "\"k=v\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {std::string_view("\x01\x7f\xff", 3), "\"\\x01\\x7f\\xff\""},
  };
  for (const auto& [value, written] : cases) {
    std::string out;
    AppendValue(out, value);
    EXPECT_EQ(out, written) << value;
  }
}

TEST(LogText, LevelNamesFollowTheNumbering) {
  EXPECT_EQ(LevelName(Level::kPanic), "panic");
  EXPECT_EQ(LevelName(Level::kWarning), "warning");
  EXPECT_EQ(LevelName(Level::kTrace), "trace");
  EXPECT_EQ(LevelName(static_cast<Level>(7)), "unknown");
}

}  // namespace
}  // namespace tools::logging
