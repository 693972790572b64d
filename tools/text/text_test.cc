#include "tools/text/text.h"

#include <gtest/gtest.h>

namespace tools::text {
namespace {

TEST(Text, PercentDecodeAcceptsEitherCaseAndRejectsBrokenEscapes) {
  EXPECT_EQ(PercentDecode("a%2Fb%2fc+d"), "a/b/c+d");
  EXPECT_EQ(PercentDecode("a+b%20c", {.plus_as_space = true}), "a b c");
  for (std::string_view bad : {"%", "%2", "%zz", "a%g1"}) EXPECT_FALSE(PercentDecode(bad)) << bad;
}

TEST(Text, Utf8SequencesMustBeWellFormed) {
  const std::pair<std::string_view, size_t> cases[] = {
      {"a", 1},        {"\xC3\xA9", 2},     {"\xE2\x82\xAC", 3},     {"\xF0\x9F\x98\x80", 4},
      {"\xC0\xAF", 0}, {"\xED\xA0\x80", 0}, {"\xF4\x90\x80\x80", 0}, {"\xE2\x82", 0},
      {"\x80", 0},
  };
  for (const auto& [s, len] : cases) EXPECT_EQ(Utf8SequenceLength(s, 0), len) << s;
}

}  // namespace
}  // namespace tools::text
