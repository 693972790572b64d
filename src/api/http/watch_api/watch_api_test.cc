/*
 * Checks the two text helpers of the watch API, the reading of a client's wait and the tagging of
 * a body, against fixed expectations; no feed, request service or held request takes part.
 */
#include "src/api/http/watch_api/watch_api.h"

#include <gtest/gtest.h>

namespace discovery::watch_api {
namespace {

using std::chrono::milliseconds;

TEST(ParseWait, ReadsSecondsAndUnitsInFallingOrderOnly) {
  struct Case {
    std::string_view text;
    std::optional<milliseconds> wait;
  };
  // The twenty nines exceed what 64 bits can hold, so that row expects a refusal, not a wrapped
  // number.
  for (const Case& c : std::initializer_list<Case>{
           {"30", milliseconds(30'000)},
           {"0", milliseconds(0)},
           {"30s", milliseconds(30'000)},
           {"1m30s", milliseconds(90'000)},
           {"500ms", milliseconds(500)},
           {"1h", milliseconds(3'600'000)},
           {"2s500ms", milliseconds(2'500)},
           {"", std::nullopt},
           {"-1", std::nullopt},
           {"s", std::nullopt},
           {"30x", std::nullopt},
           {"30s1m", std::nullopt},  // units out of order
           {"1s1s", std::nullopt},
           {"1.5s", std::nullopt},
           {"99999999999999999999", std::nullopt},
       }) {
    EXPECT_EQ(ParseWait(c.text), c.wait) << c.text;
  }
}

TEST(BodyTag, IsAQuotedHashThatFollowsTheBody) {
  std::string tag = BodyTag(R"({"rows":[],"total":0})");
  // Sixteen hexadecimal digits and two quotes make 18 characters.
  EXPECT_EQ(tag.size(), 18u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_EQ(tag, BodyTag(R"({"rows":[],"total":0})"));
  EXPECT_NE(tag, BodyTag(R"({"rows":[],"total":1})"));
}

}  // namespace
}  // namespace discovery::watch_api
