/*
 * Checks the JSON writer and the two readers of this library. The writer is compared byte for byte
 * with nlohmann's own dump of the same value, through two helpers that produce the text by either
 * route. The reader tests then cover the depth limit, the order in which errors win, and numbers
 * beyond a double's range, which must come back as their text.
 */
#include "tools/json/json.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tools::json {
namespace {

using namespace std::string_literals;

std::string Appended(std::string_view value) {
  std::string out;
  AppendString(out, value);
  return out;
}

// The dump arguments must match those in AppendString's fallback; under the default strict
// handler, dump would throw on the broken UTF-8 cases.
std::string Dumped(std::string_view value) {
  return nlohmann::json(std::string(value))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(AppendString, WritesWhatNlohmannDumpWrites) {
  // The values are std::string because "other controls" holds a NUL byte, at which a plain C
  // string would end. Literals are split where a following letter such as `b` would be read as
  // part of the hex escape.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"plain", "files-1.2 /api?x=1&y=<b>"},
      {"quotes", R"("quoted" and "")"},
      {"backslashes", R"(C:\dir\ \\ \u0041)"},
      {"short escapes", "\b\f\n\r\t"},
      {"other controls", "\x01\x1f\x0b x\x1b[31m"s + '\0' + "end"},
      {"delete",
       "a\x7f"
       "b"},
      {"two, three and four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xD0\x96"},
      {"highest code points", "\xEF\xBF\xBF \xF4\x8F\xBF\xBF \xEE\x80\x80"},
      {"lone continuation bytes",
       "a\x80"
       "b\xBF"},
      {"overlong forms", "\xC0\xAF \xC1\xBF \xE0\x80\xAF \xF0\x80\x80\xAF"},
      {"surrogates", "\xED\xA0\x80 \xED\xBF\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80 \xF5\x80\x80\x80 \xFF"},
      {"sequence cut by ASCII",
       "\xE2\x82"
       "A \xF0\x9F\x98"
       "\""},
      {"sequence cut by another start", "\xE2\xC3\xA9"},
      {"truncated at the end", "ok\xF0\x9F\x98"},
      {"lone start byte at the end", "ok\xC3"},
      {"broken and escaped", "\xC3\n\"\x80\\"},
  };
  for (const auto& [name, value] : cases) EXPECT_EQ(Appended(value), Dumped(value)) << name;
}

// The 256 single bytes and 65,536 pairs show each lead byte both cut off at the end and followed
// by every possible byte.
TEST(AppendString, WritesEveryOneAndTwoByteValueAsNlohmannDoes) {
  for (int a = 0; a < 256; ++a) {
    std::string one(1, static_cast<char>(a));
    ASSERT_EQ(Appended(one), Dumped(one)) << a;
    for (int b = 0; b < 256; ++b) {
      std::string two = one + static_cast<char>(b);
      ASSERT_EQ(Appended(two), Dumped(two)) << a << " " << b;
    }
  }
}

// The second value is broken UTF-8, so AppendString cuts `out` back to where that value began
// before dumping it; cutting further would lose `["a\tb",`.
TEST(AppendString, KeepsWhatTheTextHeldBefore) {
  std::string out = "[";
  AppendString(out, "a\tb");
  out += ',';
  AppendString(out, "\xE2\x82");
  EXPECT_EQ(out, "[\"a\\tb\",\"\xEF\xBF\xBD\"");
}

TEST(ParseBounded, BuildsNoContainerPastTheDepthAndTellsTooDeepFromInvalid) {
  auto nested = [](int depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  struct Case {
    std::string name;
    std::string text;
    std::optional<Error> error;
  };
  // Depth counts from 0, so 100 arrays open at depths 0 to 99 and pass, while the 101st opens at
  // depth 100. The unclosed text is both too deep and malformed, and ErrInvalid must win.
  const std::vector<Case> cases = {
      {"at the depth", nested(100, "1"), std::nullopt},
      {"one level past it", nested(101, "1"), ErrTooDeep()},
      {"objects count as well", "{\"a\":" + nested(100, "{}") + "}", ErrTooDeep()},
      {"deep and unclosed", std::string(4 << 20, '['), ErrInvalid()},
      {"no JSON", "{\"cpu\":", ErrInvalid()},
      {"a flat object", R"({"cpu": 1.5, "memory": 2})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = ParseBounded(c.text, 100);
    if (!c.error) {
      EXPECT_TRUE(parsed) << c.name;
      continue;
    }
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_TRUE(errors::Is(parsed.error(), *c.error)) << c.name << ": " << parsed.error().Text();
  }
  EXPECT_EQ((*ParseBounded(R"({"cpu": 1.5})", 100))["cpu"], 1.5);
}

TEST(Parse, ReadsNumbersNoDoubleHoldsAsTheirTextAndTheRestAsUsual) {
  const std::string digits400 = "1" + std::string(400, '0');
  // The numbers have ordinals 0 to 4, of which 0, 2 and 4 overflow. Those inside the string must
  // not be counted, nor may its escaped quote end it, or the wrong values would be swapped for
  // text.
  auto parsed = Parse(R"({"a": 1e400, "s": "-2e999 \" 3e999", "b": [1, -1e309, 2.5e-400], "c": )" +
                      digits400 + "}");
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(OutOfRangeNumber((*parsed)["a"]), "1e400");
  EXPECT_EQ((*parsed)["s"], "-2e999 \" 3e999");
  EXPECT_EQ((*parsed)["b"][0], 1);
  EXPECT_EQ(OutOfRangeNumber((*parsed)["b"][1]), "-1e309");
  EXPECT_EQ((*parsed)["b"][2], 0.0);  // too small is zero, as the reader has it
  EXPECT_EQ(OutOfRangeNumber((*parsed)["c"]), digits400);
  EXPECT_EQ(OutOfRangeNumber((*parsed)["s"]), std::nullopt);

  EXPECT_EQ(*Parse(R"({"n": 1.5})"), nlohmann::json({{"n", 1.5}}));
  // The bounded reader reads them the same way, and still tells a text too deep.
  EXPECT_EQ(OutOfRangeNumber((*ParseBounded(R"({"a": [1e400]})", 100))["a"][0]), "1e400");
  // The inner array opens at depth 1, which the limit of 1 refuses, even though the text is read a
  // second time with 0 in place of 1e400.
  EXPECT_TRUE(errors::Is(ParseBounded("[[1e400]]", 1).error(), ErrTooDeep()));
  EXPECT_TRUE(errors::Is(ParseBounded("[1e400,]", 1).error(), ErrInvalid()));
  // Tokens past a double's range that JSON does not write as numbers stay refused.
  const char* broken[] = {"",           "{",          R"({"a": 1e400, })", "1e400 x",
                          "[05e400]",   "[1.e400]",   "[1e+]",             "[+1e400]",
                          "[-e400, 1e400]", "[1e400.5]"};
  // Replacing the overflows must not repair a text: "[+1e400]" becomes "[+0]" and "[-e400, 1e400]"
  // becomes "[-e400, 0]", both still refused.
  for (const char* text : broken) {
    auto failed = Parse(text);
    ASSERT_FALSE(failed) << text;
    EXPECT_EQ(failed.error().Text().find("[json.exception"), std::string::npos) << text;
    EXPECT_FALSE(ParseBounded(text, 100)) << text;
  }
}

}  // namespace
}  // namespace tools::json
