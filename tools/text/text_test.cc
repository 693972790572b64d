/*
 * Checks the text helpers with tables of accepted and rejected inputs, chosen mostly at the edges
 * of each rule. Loops over a table stream the failing input into the message, since the line
 * number alone would not tell which entry failed.
 */
#include "tools/text/text.h"

#include <gtest/gtest.h>

namespace tools::text {
namespace {

TEST(Text, PercentDecodeAcceptsEitherCaseAndRejectsBrokenEscapes) {
  EXPECT_EQ(PercentDecode("a%2Fb%2fc+d"), "a/b/c+d");
  EXPECT_EQ(PercentDecode("a+b%20c", {.plus_as_space = true}), "a b c");
  // In turn: no digit, one digit, two characters that are not hexadecimal, and a bad first digit
  // before a good second one.
  for (std::string_view bad : {"%", "%2", "%zz", "a%g1"}) EXPECT_FALSE(PercentDecode(bad)) << bad;
}

TEST(Text, Utf8SequencesMustBeWellFormed) {
  // After one valid sequence of each length come an overlong '/', a surrogate, a value just above
  // U+10FFFF, a sequence cut short and a lone continuation byte.
  const std::pair<std::string_view, size_t> cases[] = {
      {"a", 1},        {"\xC3\xA9", 2},     {"\xE2\x82\xAC", 3},     {"\xF0\x9F\x98\x80", 4},
      {"\xC0\xAF", 0}, {"\xED\xA0\x80", 0}, {"\xF4\x90\x80\x80", 0}, {"\xE2\x82", 0},
      {"\x80", 0},
  };
  for (const auto& [s, len] : cases) EXPECT_EQ(Utf8SequenceLength(s, 0), len) << s;
}

TEST(Text, TrimmingTakesOnlyItsOwnWhiteSpaceFromTheEnds) {
  struct Case {
    std::string_view in, ows, space;
  };
  const Case cases[] = {
      {" \ta b\t ", "a b", "a b"},
      {"\r\n a \r\n", "\r\n a \r\n", "a"},
      {"\v\fx\v", "\v\fx\v", "x"},
      {" \t ", "", ""},
      {"", "", ""},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimOws(c.in), c.ows) << c.in;
    EXPECT_EQ(TrimSpace(c.in), c.space) << c.in;
  }
}

TEST(Text, CaseFoldingTouchesAsciiLettersOnly) {
  // '@' and '[' sit just outside A-Z, '`' and '{' just outside a-z, so a range that is off by one
  // would change them.
  EXPECT_EQ(AsciiLower("Content-TYPE @[`{ 09"), "content-type @[`{ 09");
  EXPECT_EQ(AsciiUpper("always_On @[`{ 09"), "ALWAYS_ON @[`{ 09");
  // Bytes of UTF-8 sequences stay as they are ("\xC3\x89" is É, not a letter to fold).
  EXPECT_EQ(AsciiLower("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");
  EXPECT_EQ(AsciiUpper("\xC3\xA9t"), "\xC3\xA9T");
  EXPECT_TRUE(EqualsIgnoreAsciiCase("X-Trace-ID", "x-trace-id"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("x-trace-id", "x-trace-i"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("@", "`"));  // one apart from A/a, but not letters
}

TEST(Text, TokensAreLettersDigitsAndTheirPunctuation) {
  for (std::string_view good : {"GET", "X-Custom_1", "!#$%&'*+-.^_`|~", "a"}) {
    EXPECT_TRUE(IsToken(good)) << good;
  }
  // The last entry needs its explicit length: built from the bare literal, the view would end at
  // the NUL and leave "a", a valid token.
  const std::string_view bads[] = {
      "",    "a b", "a:b",  "a\r", "a\n",  "a\tb",     "\"a\"",
      "(a)", "a,b", "a/b",  "a;b", "<a>",  "a=b",      "a?",
      "a@b", "[a]", "a\\b", "{a}", "\x7F", "\xC3\xA9", std::string_view("a\0b", 3)};
  for (std::string_view bad : bads) {
    EXPECT_FALSE(IsToken(bad)) << bad;
  }
}

}  // namespace
}  // namespace tools::text
