// The process-wide logger of the service. Every part of the program logs through Logger(),
// normally with the context of the operation so the record carries its trace:
//
//   system_logger::Logger().InfofWithCtx(ctx, "module {} registered", name);
//
// Start-up installs it in two stages: DefaultSystemLoggerInit (log file and standard output),
// then InitializeSystemLogger, which adds the broker output and the instance identifier. Records
// below the threshold go nowhere; the others reach the outputs in order, each writing the same
// line (see tools/logging/formatters).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/errors/errors.h"
#include "tools/logging/entry.h"
#include "tools/logging/formatters/formatters.h"
#include "tools/logging/record.h"

namespace tools::system_logger {

inline constexpr std::string_view kServiceNameKey = "serviceName";
inline constexpr std::string_view kServiceVersionKey = "serviceVersion";
inline constexpr std::string_view kInstanceIdKey = "instanceID";
// Written as the service version when none was set.
inline constexpr std::string_view kDefaultServiceVersion = "1.0.0";

// The log file's rotation: 500 MiB, three rotated files for at most 28 days, gzipped, UTC names.
inline constexpr uint64_t kMaxFileSize = 500ull * 1048576;
inline constexpr int kMaxBackups = 3;
inline constexpr std::chrono::hours kMaxAge{28 * 24};
// How long a line below error level may wait in the file and standard-output outputs to be written
// together with the lines that follow it; error, fatal and panic lines are written before the
// logging call returns.
inline constexpr std::chrono::milliseconds kFlushInterval{10};

// The base entry that every record of the process starts from: the shared logger and the fixed
// fields. It logs through Log/Logf and, as a CtxLogger, through the context-taking methods.
class SystemLogger : public logging::Entry {
 public:
  explicit SystemLogger(logging::Entry entry) : Entry(std::move(entry)) {}
};

// A bare entry on a new shared logger: threshold info, no outputs, the formatter chain, exit
// by ending the process on fatal records.
logging::Entry New();

// Sets the shared logger's threshold, outputs (in the given order) and formatter chain, whose
// traceId comes from `trace_id_of` (null: all zeros), and returns the current process-wide entry
// with serviceName, serviceVersion ("1.0.0" when empty) and instanceID set.
SystemLogger NewSystemLogger(std::string_view service_name, uint64_t instance_id,
                             std::string_view service_version, uint32_t level,
                             logging::Core::Outputs outputs,
                             formatters::TraceIdOf trace_id_of = nullptr);

// An output writing to a rotating file at `path` with the service's rotation settings, its lines
// gathered for kFlushInterval (hooks::BufferedSink).
std::shared_ptr<logging::Output> NewFileHook(const std::string& path);

// What each stage of the process-wide logger is given.
struct Stage {
  std::string path;  // the log file
  std::string_view service_name;
  std::string_view service_version;  // empty: "1.0.0"
  uint32_t level = 4;                // the threshold, a logging::Level (4: info)
  formatters::TraceIdOf trace_id_of = nullptr;  // the records' traceId; null: all zeros
};

// The start-up stage: outputs log file and standard output, instance identifier 0.
void DefaultSystemLoggerInit(const Stage& stage);

// The full stage: outputs log file, standard output and `broker_output` (the caller builds it on
// the broker connection), instance identifier `instance_id`. When the broker output could not
// be built, a fatal record "Fail to initialize logPublisher, error: <cause>" ends the process.
void InitializeSystemLogger(const Stage& stage,
                            Result<std::shared_ptr<logging::Output>> broker_output,
                            uint64_t instance_id);

// The current process-wide logger; until DefaultSystemLoggerInit, the bare entry of New(),
// which writes nowhere. A logger once installed is kept for the life of the process, so the
// reference stays valid after a later stage replaces it.
const SystemLogger& Logger();
// Makes `logger` the process-wide logger.
void SetLogger(SystemLogger logger);
// Writes out what the process-wide logger's outputs still hold; call before the process ends.
void Flush();

}  // namespace tools::system_logger
