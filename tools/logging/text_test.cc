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

TEST(LogText, NonPrintableCodePointsAreEscapedSoNoValueCanMoveTheCursorOrBreakTheLine) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      // C1 controls: CSI starts a terminal escape, NEL breaks the line.
      {"\xC2\x9B"
       "2J",
       "\"\\u009b2J\""},
      {"a\xC2\x85"
       "b",
       "\"a\\u0085b\""},
      // Line and paragraph separators; a space other than U+0020.
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "\"a\\u2028b\\u2029\""},
      {"no\xC2\xA0"
       "break",
       "\"no\\u00a0break\""},
      // Format characters: zero width space, byte order mark, soft hyphen, right-to-left override.
      {"\xE2\x80\x8B\xEF\xBB\xBF\xC2\xAD", "\"\\u200b\\ufeff\\u00ad\""},
      {"\xE2\x80\xAE"
       "evil",
       "\"\\u202eevil\""},
      // Private use, noncharacters, a tag character, the last code point.
      {"\xEE\x80\x80\xEF\xBF\xBE", "\"\\ue000\\ufffe\""},
      {"\xF3\xA0\x80\x81\xF4\x8F\xBF\xBF", "\"\\U000e0001\\U0010ffff\""},
      // Printable text stays as it is.
      {"\xC2\xA1\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\"\xC2\xA1\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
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
