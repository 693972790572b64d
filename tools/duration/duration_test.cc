/*
 * Checks Format against a table that covers each unit, dropped trailing zeros, zero itself and a
 * negative value.
 */
#include "tools/duration/duration.h"

#include <gtest/gtest.h>

namespace tools::duration {
namespace {

using namespace std::chrono_literals;

TEST(Duration, FormatsInTheCompactUnitForm) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {850ns, "850ns"},
      {1500ns, "1.5\u00b5s"},
      {2500us, "2.5ms"},
      {1ms, "1ms"},
      {2250ms, "2.25s"},
      {10s, "10s"},
      {60s, "1m0s"},
      {65s, "1m5s"},
      {3723s + 500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
      {30s, "30s"},
  };
  // The raw nanosecond count is printed on failure, which tells apart the rows of the one loop.
  for (const auto& [d, text] : cases) EXPECT_EQ(Format(d), text) << d.count();
}

}  // namespace
}  // namespace tools::duration
