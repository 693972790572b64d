// Ships log records to the broker's "logstash" exchange without ever holding up the code that
// logs.
//
// Enqueue copies the record's line into a bounded in-memory queue and returns. One shipping
// thread sends the queue's head in order, in batches, on a confirm-mode channel, and removes
// records only once the broker has confirmed them; after a failure (broker gone, channel closed
// by the broker) it sends the same records again on the channel that the publisher prepares
// next, so a record may arrive twice but none goes missing while the process runs. When the
// queue is full (in records or in bytes), new records are dropped and counted, and one line on
// standard error tells how many once there is room again. Close ships what is left for at most two seconds.
//
//   auto logs = logs_producer::NewLogsPublisher(conn);
//   if (!logs) Fatal(...);
//   auto hook = std::make_shared<hooks::RabbitmqHook>(*logs, "logstash.Discovery.system");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/context/context.h"
#include "tools/errors/errors.h"
#include "tools/logging/hooks/rabbitmq_hook.h"
#include "tools/rabbitmq/connection.h"
#include "tools/rabbitmq/publisher.h"

namespace tools::logs_producer {

inline constexpr std::string_view kExchangeName = "logstash";
inline constexpr std::string_view kExchangeKind = "topic";
inline constexpr std::string_view kNewLogsPublisherFailed =
    "tools logs_producer NewLogsPublisher LogsPublisher failed";
// Records waiting for the broker at most; the log stream's queue length.
inline constexpr size_t kQueueCapacity = 100000;
// Bytes of lines waiting for the broker at most: a hundred thousand long lines would otherwise
// hold gigabytes during an outage.
inline constexpr size_t kQueueBytes = size_t{64} << 20;
inline constexpr std::chrono::seconds kFlushTimeout{2};

struct Options {
  size_t capacity = kQueueCapacity;
  size_t capacity_bytes = kQueueBytes;
  // A batch is sent and confirmed as a whole: at most this many records or bytes.
  size_t batch_records = 2000;
  size_t batch_bytes = 1 << 20;
  std::chrono::nanoseconds flush_timeout = kFlushTimeout;
  // The most the shipping thread waits between two failed attempts (sigmoid backoff).
  std::chrono::nanoseconds max_retry_wait = rabbitmq::kPublishMaxWait;
  // Added after the log publisher's own settings (tests pace the publisher's watcher faster).
  std::vector<rabbitmq::PublisherOption> publisher_options;
};

class LogsPublisher : public hooks::LineShipper {
 public:
  LogsPublisher(std::shared_ptr<rabbitmq::Publisher> publisher, Options options);
  // Close, if it has not run.
  ~LogsPublisher() override;
  LogsPublisher(const LogsPublisher&) = delete;
  LogsPublisher& operator=(const LogsPublisher&) = delete;

  void Enqueue(std::string_view key, std::string_view line) override;

  // Ships what is queued for at most the flush time-out, then stops shipping and closes the
  // publisher. Later records are not shipped (nor counted as dropped).
  Status Close();

  // Waits until every record queued so far has been confirmed; false after `timeout`.
  bool Flush(std::chrono::nanoseconds timeout);
  // Records queued and not yet confirmed.
  size_t Pending() const;
  // Records dropped since the start because the queue was full.
  uint64_t Dropped() const;

 private:
  struct Record {
    const std::string* key;
    std::string line;
  };

  void Ship();
  const std::string* Intern(std::string_view key);
  void ReportDropped();  // under mu_

  const std::shared_ptr<rabbitmq::Publisher> publisher_;
  const Options options_;
  // Ends a confirmation wait of the shipping thread when the flush time is up.
  CancellableContext ship_;

  mutable std::mutex mu_;
  std::condition_variable has_records_;
  std::condition_variable progress_;
  std::deque<Record> queue_;
  std::deque<std::string> keys_;  // routing keys seen; records point at them
  bool shipper_waiting_ = false;
  bool stopping_ = false;
  bool shipper_done_ = false;
  bool closed_ = false;
  size_t queued_bytes_ = 0;  // of the lines in queue_
  uint64_t enqueued_ = 0;
  uint64_t confirmed_ = 0;
  uint64_t dropped_ = 0;
  uint64_t dropped_unreported_ = 0;
  std::thread shipper_;
};

// Declares the exchange "logstash" (topic, not durable) on a confirm-mode channel and starts
// shipping. The publisher writes no messages of its own, so shipping never logs about itself.
Result<std::shared_ptr<LogsPublisher>> NewLogsPublisher(std::shared_ptr<rabbitmq::Connection> conn,
                                                        Options options = {});

}  // namespace tools::logs_producer
