// Pieces of the key=value text form shared by every logger of the process: level names, the
// quoting of values, and the process's plain default logger.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tools::logging {

// Level numbers: a record is emitted when its number is at most the threshold.
enum class Level : uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic" … "trace"; "unknown" outside 0..6.
std::string_view LevelName(Level level);

// Appends `value` bare when every character is one of a-z A-Z 0-9 - . / _ @ ^ +, otherwise in
// double quotes with backslash escapes.
void AppendValue(std::string& out, std::string_view value);

// The process's default logger: plain `time=… level=… msg=…` lines on standard error at info and
// above. The configuration loader, the broker connection and the retry backoff write through it;
// it never reaches the log file or the broker.
void DefaultLog(Level level, std::string_view message);

}  // namespace tools::logging
