// The system logger's broker output. It hands each record's line, byte for byte the line of the
// log file, to a LineShipper (the log publisher) and returns: the shipper queues it and ships it
// from a thread of its own, so a logging call never waits for the broker.
//
// A record whose context carries the logs-disabled marker is not shipped; the shipping side
// marks its own contexts with it, so the broker output never ships its own activity.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/context/context.h"
#include "tools/logging/record.h"

namespace tools::hooks {

inline constexpr std::string_view kLogsDisableKey = "log.context.logs.disable";
inline constexpr std::string_view kFireFormatFailed = "logs RabbitmqHook Fire Format failed";

// The routing key of a service's records: "logstash.<service name>.system".
inline std::string RoutingKey(std::string_view service_name) {
  return "logstash." + std::string(service_name) + ".system";
}

// The broker copy of a record's line holds at most this many bytes. A longer line (a request
// that echoes megabytes into its error line) reaches the broker cut, with a mark of how much was
// left out; the log file and standard output keep the whole line.
inline constexpr size_t kMaxShippedLine = 64 * 1024;
// Ends a cut broker copy, with the number of bytes of the line left out.
inline constexpr std::string_view kCutMark = " \u2026[cut: {} bytes]";

// The broker copy of `line`, a record's line ending in a line feed: the line itself when it
// holds at most kMaxShippedLine bytes; else its start, cut where no UTF-8 sequence and no escape
// of a quoted value is split, then kCutMark, the closing quote of a quoted value that the cut
// fell in, and the line feed, in at most kMaxShippedLine bytes.
std::string ShippedLine(std::string_view line);

// Takes lines for shipping to the broker.
class LineShipper {
 public:
  virtual ~LineShipper() = default;
  // Queues `line` for the routing key `key`; never waits for the broker.
  virtual void Enqueue(std::string_view key, std::string_view line) = 0;
};

// `ctx` with the logs-disabled marker. The marker's value is of a type private to this package,
// so a plain value stored under the same text key does not count as the marker.
Context WithLogsDisabled(const Context& ctx);
bool LogsDisabled(const Context& ctx);

class RabbitmqHook : public logging::Output {
 public:
  RabbitmqHook(std::shared_ptr<LineShipper> logs_publisher, std::string key)
      : logs_publisher_(std::move(logs_publisher)), key_(std::move(key)) {}

  // All seven levels: the logger's threshold alone decides what is shipped.
  static const std::vector<logging::Level>& Levels();
  Status Fire(logging::Record& record) override;

 private:
  std::shared_ptr<LineShipper> logs_publisher_;
  std::string key_;
};

}  // namespace tools::hooks
