// Test support for local-time text: a scope that puts the process into a time zone, and
// Rfc3339's text as localtime_r and libfmt write it for each single time (the reference of the
// tests, and the former way in the benchmarks).
//
//   app_models::ScopedZone zone("Europe/Berlin");
//   EXPECT_EQ(app_models::Rfc3339(time), app_models::Rfc3339ByLocaltime(time));
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "src/app_models/models.h"

namespace discovery::app_models {

class ScopedZone {
 public:
  explicit ScopedZone(const std::string& tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    Set(tz.c_str());
  }
  ~ScopedZone() { Set(old_ ? old_->c_str() : nullptr); }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  static void Set(const char* tz) {
    if (tz) {
      setenv("TZ", tz, 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    LocalZoneChanged();
  }

  std::optional<std::string> old_;
};

inline std::string Rfc3339ByLocaltime(Time time) {
  const auto since_epoch = time.time_since_epoch();
  const auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const int64_t fraction = (since_epoch - whole).count();
  const std::time_t t = whole.count();
  std::tm local{};
  localtime_r(&t, &local);
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (fraction != 0) {
    std::string digits = fmt::format("{:09}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += "." + digits;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  const char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  return text + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

}  // namespace discovery::app_models
