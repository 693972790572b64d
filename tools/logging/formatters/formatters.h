// The formatter chain of the system logger: three wrappers that stamp a record with the caller's
// user id, the trace id and the epoch milliseconds, around the key=value text formatter.
//
//   time="2026-03-01 12:00:05" logLevel=info message="module registered" Datetime=1772366405123
//   instanceID=0 serviceName=discovery serviceVersion=1.11.3 traceId=4bf92f35… userId=7
//
// (one line). "time", "logLevel" and "message" (left out when empty) come first, then every
// field sorted by key in byte order. A caller's field named like one of the first three (or the
// field-error key) is written as "fields.<key>".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tools/logging/record.h"

namespace tools::formatters {

inline constexpr std::string_view kTimeKey = "time";
inline constexpr std::string_view kLevelKey = "logLevel";
inline constexpr std::string_view kMessageKey = "message";
// Reserved for an error met while adding a field. Fields are held as text here, so adding one
// cannot fail and the key only matters as a name a caller's field may not take.
inline constexpr std::string_view kFieldErrorKey = "logError";
inline constexpr std::string_view kClashPrefix = "fields.";

inline constexpr std::string_view kDatetimeKey = "Datetime";
inline constexpr std::string_view kTraceIdKey = "traceId";
inline constexpr std::string_view kUserIdKey = "userId";

// Writes the record's line: year-month-day hour:minute:second local time, no fraction.
class TextFormatter : public logging::Formatter {
 public:
  Status Format(logging::Record& record, std::string& out) const override;
};

// Sets "Datetime" to the current Unix time in milliseconds unless the record has one already.
class WithDatetime : public logging::Formatter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit WithDatetime(std::unique_ptr<const logging::Formatter> formatter, Clock clock = {})
      : formatter_(std::move(formatter)), clock_(std::move(clock)) {}
  Status Format(logging::Record& record, std::string& out) const override;

 private:
  std::unique_ptr<const logging::Formatter> formatter_;
  Clock clock_;
};

// Names the trace of the span that a context carries: 32 lower-case hexadecimal digits, all zeros
// when there is none. Logging knows nothing of spans: the program hands the tracing toolkit's
// function (tracing::TraceIdHexOf) to the system logger's start-up stage.
using TraceIdOf = std::string (*)(const Context& ctx);

// Sets "traceId" to the trace of the span in the record's context: all zeros without a context
// or without a source.
class WithTraceId : public logging::Formatter {
 public:
  explicit WithTraceId(std::unique_ptr<const logging::Formatter> formatter,
                       TraceIdOf trace_id_of = nullptr)
      : formatter_(std::move(formatter)), trace_id_of_(trace_id_of) {}
  Status Format(logging::Record& record, std::string& out) const override;

 private:
  std::unique_ptr<const logging::Formatter> formatter_;
  TraceIdOf trace_id_of_;
};

// Sets "userId" to the id of the authentication record in the record's context, when it has one.
class WithUserId : public logging::Formatter {
 public:
  explicit WithUserId(std::unique_ptr<const logging::Formatter> formatter)
      : formatter_(std::move(formatter)) {}
  Status Format(logging::Record& record, std::string& out) const override;

 private:
  std::unique_ptr<const logging::Formatter> formatter_;
};

// WithUserId(WithTraceId(WithDatetime(TextFormatter))), the trace ids from `trace_id_of`.
std::unique_ptr<const logging::Formatter> NewChain(TraceIdOf trace_id_of = nullptr);

}  // namespace tools::formatters
