// Puts the process into a time zone while it lives, for tests of local-time text:
//
//   app_models::ScopedZone zone("Europe/Berlin");
//   EXPECT_EQ(app_models::Rfc3339(time), "2024-03-31T03:00:00+02:00");
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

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

}  // namespace discovery::app_models
