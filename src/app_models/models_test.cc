#include "src/app_models/models.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <latch>
#include <thread>
#include <vector>

#include "src/app_models/models_testing.h"

namespace discovery::app_models {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

Time At(int64_t unix_seconds, int64_t nanos = 0) {
  return Time(seconds(unix_seconds) + nanoseconds(nanos));
}

long OffsetAt(int64_t unix_seconds) {
  std::time_t t = unix_seconds;
  std::tm local{};
  localtime_r(&t, &local);
  return local.tm_gmtoff;
}

TEST(Rfc3339, WritesLocalTimeWithItsOffsetAndTheSignificantFraction) {
  struct Case {
    const char* zone;
    Time time;
    const char* text;
  };
  const Case cases[] = {
      {"UTC", Time{}, "1970-01-01T00:00:00Z"},
      {"UTC", At(1709597400, 120'000'000), "2024-03-05T00:10:00.12Z"},
      {"UTC", At(-1, 1), "1969-12-31T23:59:59.000000001Z"},
      {"UTC", At(951782400), "2000-02-29T00:00:00Z"},
      // Berlin moves to summer time at 01:00 UTC on the last Sunday of March and back in October.
      {"Europe/Berlin", At(1711846799, 999'999'999), "2024-03-31T01:59:59.999999999+01:00"},
      {"Europe/Berlin", At(1711846800), "2024-03-31T03:00:00+02:00"},
      {"Europe/Berlin", At(1729990799, 500'000'000), "2024-10-27T02:59:59.5+02:00"},
      {"Europe/Berlin", At(1729990800), "2024-10-27T02:00:00+01:00"},
      {"Asia/Kolkata", At(1709597400), "2024-03-05T05:40:00+05:30"},
      {"Asia/Kathmandu", At(1709597400), "2024-03-05T05:55:00+05:45"},
      {"America/St_Johns", At(1709597400), "2024-03-04T20:40:00-03:30"},
  };
  for (const Case& c : cases) {
    ScopedZone zone(c.zone);
    EXPECT_EQ(Rfc3339(c.time), c.text) << c.zone;
  }
}

// Every second of the hours around each change of offset in 2024, and times spread over the
// whole range of the clock, in zones with and without daylight time, with offsets of half and
// quarter hours, a change of offset in the middle of an hour of UTC (Lord Howe Island moves by
// half an hour at 15:30 UTC), and leap seconds.
TEST(Rfc3339, WritesWhatLocaltimeGivesAroundChangesOfOffsetAndAcrossTheCalendar) {
  struct Case {
    const char* zone;
    int changes_in_2024;
  };
  const Case cases[] = {
      {"UTC", 0},
      {"Europe/Berlin", 2},
      {"Asia/Kolkata", 0},
      {"Asia/Kathmandu", 0},
      {"Australia/Lord_Howe", 2},
      {"America/St_Johns", 2},
      {"<+03>-3", 0},
      {"right/Europe/Berlin", 2},
  };
  constexpr int64_t kYearStart = 1704067200;  // 2024-01-01T00:00:00Z
  for (const Case& c : cases) {
    ScopedZone zone(c.zone);
    int changes = 0;
    for (int64_t hour = kYearStart; hour < kYearStart + 366 * 86400; hour += 3600) {
      if (OffsetAt(hour) == OffsetAt(hour + 3600)) continue;
      ++changes;
      for (int64_t t = hour - 3600; t < hour + 2 * 3600; ++t) {
        ASSERT_EQ(Rfc3339(At(t, 250'000'000)), Rfc3339ByLocaltime(At(t, 250'000'000))) << c.zone;
      }
    }
    EXPECT_EQ(changes, c.changes_in_2024) << c.zone;

    // A fixed sequence of pseudo-random times between 1678 and 2262, before and after 1970.
    uint64_t state = 88172645463325252u;
    for (int i = 0; i < 20000; ++i) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      const auto since_epoch = static_cast<int64_t>(state % 18'000'000'000'000'000'000u) -
                               static_cast<int64_t>(9'000'000'000'000'000'000u);
      const Time time{nanoseconds(since_epoch)};
      ASSERT_EQ(Rfc3339(time), Rfc3339ByLocaltime(time)) << c.zone << " " << since_epoch;
    }
  }
}

TEST(Rfc3339, FollowsAChangeOfZoneOnEveryThread) {
  const Time time = At(1709597400);
  ScopedZone zone("Europe/Berlin");
  std::latch looked_up(1), zone_changed(1);
  std::string before, after;
  std::thread other([&] {
    before = Rfc3339(time);
    looked_up.count_down();
    zone_changed.wait();
    after = Rfc3339(time);
  });
  looked_up.wait();
  {
    ScopedZone kathmandu("Asia/Kathmandu");
    zone_changed.count_down();
    other.join();
    EXPECT_EQ(Rfc3339(time), "2024-03-05T05:55:00+05:45");
  }
  EXPECT_EQ(Rfc3339(time), "2024-03-05T01:10:00+01:00");
  EXPECT_EQ(before, "2024-03-05T01:10:00+01:00");
  EXPECT_EQ(after, "2024-03-05T05:55:00+05:45");
}

TEST(Rfc3339, AppendsToTheTextBefore) {
  ScopedZone zone("UTC");
  std::string out = "\"";
  AppendRfc3339(out, At(1709597400, 5));
  EXPECT_EQ(out, "\"2024-03-05T00:10:00.000000005Z");
}

}  // namespace
}  // namespace discovery::app_models
