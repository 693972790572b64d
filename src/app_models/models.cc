#include "src/app_models/models.h"

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <type_traits>

namespace discovery::app_models {

const tools::Error& ServiceNotExist() {
  static const auto* err = new tools::Error(tools::errors::New("service not exist"));
  return *err;
}

namespace {

// Nanoseconds in 64 bits reach the years 1677 to 2262, so a year always has four digits.
static_assert(std::is_same_v<Time::duration, std::chrono::nanoseconds>);

// localtime_r takes a process-wide lock and re-reads the zone's rules on every call; listing
// modules formats two times per module on every server thread. Instead each thread asks it for
// the offset once per hour of UTC and then counts the calendar itself.
constexpr int64_t kWindowSeconds = 3600;
constexpr size_t kWindows = 256;  // hours of UTC a thread remembers, about ten days

struct ZoneWindow {
  int64_t index = LLONG_MIN;  // the window's start in hours since the epoch
  int32_t offset = 0;         // seconds east of UTC
  // Whether local time throughout the window is UTC plus `offset`; false for the hour of a
  // change of offset (and a zone with leap seconds), where each time asks localtime_r.
  bool fixed = false;
};

struct ZoneCache {
  uint64_t generation = 0;
  std::array<ZoneWindow, kWindows> windows;
};

std::atomic<uint64_t> zone_generation{0};
thread_local ZoneCache zone_cache;

struct Civil {
  unsigned year, month, day, hour, minute, second;
  bool operator==(const Civil&) const = default;
};

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// The proleptic Gregorian calendar fields of a count of seconds since 1970-01-01T00:00:00.
Civil CivilOf(int64_t seconds) {
  const int64_t days = FloorDiv(seconds, 86400);
  const auto of_day = static_cast<unsigned>(seconds - days * 86400);
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  return {
      .year = static_cast<unsigned>(static_cast<int>(date.year())),
      .month = static_cast<unsigned>(date.month()),
      .day = static_cast<unsigned>(date.day()),
      .hour = of_day / 3600,
      .minute = of_day / 60 % 60,
      .second = of_day % 60,
  };
}

Civil CivilOf(const std::tm& local) {
  return {
      .year = static_cast<unsigned>(local.tm_year + 1900),
      .month = static_cast<unsigned>(local.tm_mon + 1),
      .day = static_cast<unsigned>(local.tm_mday),
      .hour = static_cast<unsigned>(local.tm_hour),
      .minute = static_cast<unsigned>(local.tm_min),
      .second = static_cast<unsigned>(local.tm_sec),
  };
}

std::tm LocalTm(int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

struct Local {
  Civil civil;
  long offset;
};

Local LocalOf(int64_t seconds) {
  ZoneCache& cache = zone_cache;
  if (uint64_t generation = zone_generation.load(std::memory_order_relaxed);
      cache.generation != generation) {
    cache = ZoneCache{.generation = generation};
  }
  const int64_t index = FloorDiv(seconds, kWindowSeconds);
  ZoneWindow& window = cache.windows[static_cast<uint64_t>(index) % kWindows];
  if (window.index != index) {
    // An offset that both ends of the hour show, with local time equal to UTC plus it, holds for
    // the whole hour: zones change their offset at most a few times a year.
    const int64_t first = index * kWindowSeconds;
    const int64_t last = first + kWindowSeconds - 1;
    const std::tm at_first = LocalTm(first);
    const std::tm at_last = LocalTm(last);
    window = {
        .index = index,
        .offset = static_cast<int32_t>(at_first.tm_gmtoff),
        .fixed = at_first.tm_gmtoff == at_last.tm_gmtoff &&
                 CivilOf(at_first) == CivilOf(first + at_first.tm_gmtoff) &&
                 CivilOf(at_last) == CivilOf(last + at_last.tm_gmtoff),
    };
  }
  if (window.fixed) return {CivilOf(seconds + window.offset), window.offset};
  const std::tm local = LocalTm(seconds);
  return {CivilOf(local), local.tm_gmtoff};
}

// Writes `value` as exactly `width` decimal digits.
char* Digits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

}  // namespace

void AppendRfc3339(std::string& out, Time time) {
  const auto since_epoch = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto fraction = static_cast<unsigned>((since_epoch - seconds).count());
  const Local local = LocalOf(seconds.count());

  char text[40];  // "2006-01-02T15:04:05.999999999-07:00" is 35
  char* p = Digits(text, local.civil.year, 4);
  *p++ = '-';
  p = Digits(p, local.civil.month, 2);
  *p++ = '-';
  p = Digits(p, local.civil.day, 2);
  *p++ = 'T';
  p = Digits(p, local.civil.hour, 2);
  *p++ = ':';
  p = Digits(p, local.civil.minute, 2);
  *p++ = ':';
  p = Digits(p, local.civil.second, 2);
  if (fraction != 0) {
    *p++ = '.';
    p = Digits(p, fraction, 9);
    while (p[-1] == '0') --p;
  }
  if (local.offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = local.offset < 0 ? '-' : '+';
    const auto offset = static_cast<unsigned>(local.offset < 0 ? -local.offset : local.offset);
    p = Digits(p, offset / 3600, 2);
    *p++ = ':';
    p = Digits(p, offset / 60 % 60, 2);
  }
  out.append(text, p);
}

std::string Rfc3339(Time time) {
  std::string text;
  AppendRfc3339(text, time);
  return text;
}

void LocalZoneChanged() { zone_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace discovery::app_models
