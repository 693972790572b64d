#include "src/access_control/throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace discovery::access_control {
namespace {

using namespace std::chrono_literals;
using Clock = Throttle::Clock;

TEST(Throttle, TwentyFailuresWithinTheWindowRefuseTheAddressForTheBlock) {
  Throttle throttle({});
  const Clock::time_point start{};
  // Nineteen failures spread over 9 s refuse nothing.
  for (int i = 0; i < 19; ++i) {
    EXPECT_FALSE(throttle.Fail("10.0.0.1", start + i * 500ms)) << i;
  }
  EXPECT_EQ(throttle.Refused("10.0.0.1", start + 9s), Clock::duration::zero());
  // The twentieth, still within 10 s of the first, does.
  EXPECT_TRUE(throttle.Fail("10.0.0.1", start + 9900ms));
  EXPECT_EQ(throttle.Refused("10.0.0.1", start + 10s), 29900ms);
  EXPECT_EQ(throttle.Refused("10.0.0.2", start + 10s), Clock::duration::zero());
  EXPECT_EQ(throttle.Refused("10.0.0.1", start + 39900ms), Clock::duration::zero());
}

TEST(Throttle, FailuresOlderThanTheWindowNoLongerCount) {
  Throttle throttle({});
  const Clock::time_point start{};
  // One failure every 600 ms: never twenty within 10 s.
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(throttle.Fail("10.0.0.1", start + i * 600ms)) << i;
  }
  EXPECT_EQ(throttle.Refused("10.0.0.1", start + 60s), Clock::duration::zero());
}

TEST(Throttle, ManyAddressesKeepTheTableAtItsBoundAndTheOldestGoesFirst) {
  Throttle throttle({.failures = 2, .addresses = 4});
  const Clock::time_point now{};
  throttle.Fail("10.0.0.0", now);
  EXPECT_TRUE(throttle.Fail("10.0.0.0", now));
  for (int i = 1; i < 1000; ++i) throttle.Fail("10.0.1." + std::to_string(i), now);
  EXPECT_EQ(throttle.Size(), 4u);
  // The refused address was the oldest entry and made room long ago.
  EXPECT_EQ(throttle.Refused("10.0.0.0", now + 1s), Clock::duration::zero());
  EXPECT_TRUE(throttle.Fail("10.0.1.999", now));
}

}  // namespace
}  // namespace discovery::access_control
