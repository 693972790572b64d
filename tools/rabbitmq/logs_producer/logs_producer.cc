/*
 * Moves log lines from the threads that log to the broker through a bounded queue, served by one
 * shipping thread. Enqueue appends under mu_ or counts a drop; Ship copies references to the head
 * of the queue into a batch, publishes it without holding the lock, and erases those records only
 * after confirmation. Progress is signalled to Flush and Close through progress_. Close must first
 * let the thread drain, then cancel its context, then join it, and only then close the publisher.
 */
#include "tools/rabbitmq/logs_producer/logs_producer.h"

#include <algorithm>

#include <fmt/format.h>

#include "tools/backoff/backoff.h"
#include "tools/logging/text.h"

namespace tools::logs_producer {
namespace {

// The standard-error line of an outage that filled the queue.
constexpr std::string_view kDroppedLine =
    "tools logs_producer LogsPublisher dropped {} log records: the shipping queue of {} records "
    "or {} bytes was full";
constexpr std::string_view kUnshippedLine =
    "tools logs_producer LogsPublisher Close left {} log records unshipped";

}  // namespace

LogsPublisher::LogsPublisher(std::shared_ptr<rabbitmq::Publisher> publisher, Options options)
    : publisher_(std::move(publisher)),
      options_(std::move(options)),
      ship_(context::WithCancel(hooks::WithLogsDisabled(context::Background()))) {
  // Started in the body, when every member that Ship uses has been initialised.
  shipper_ = std::thread([this] { Ship(); });
}

LogsPublisher::~LogsPublisher() { (void)Close(); }

const std::string* LogsPublisher::Intern(std::string_view key) {
  // Almost always one key; the newest is checked first.
  for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) {
    if (*it == key) return &*it;
  }
  // Growing a deque at its end leaves pointers to its elements valid, and keys are never removed,
  // so a Record may hold the returned pointer for good.
  return &keys_.emplace_back(key);
}

void LogsPublisher::Enqueue(std::string_view key, std::string_view line) {
  std::string copy(line);  // allocated before the lock is taken
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // shipping has ended: the record stays in the other outputs only
    // Accepted lines never take queued_bytes_ above capacity_bytes, so the subtraction cannot
    // wrap. With a limit of 30 and 27 bytes queued, 3 are left and a 9-byte line is dropped.
    if (queue_.size() >= options_.capacity ||
        copy.size() > options_.capacity_bytes - queued_bytes_) {
      ++dropped_;
      ++dropped_unreported_;
      return;
    }
    queued_bytes_ += copy.size();
    queue_.push_back(Record{Intern(key), std::move(copy)});
    ++enqueued_;
    // Read under the lock, so a shipper that is busy sending costs no notification; it looks at
    // the queue again before it next sleeps.
    wake = shipper_waiting_;
  }
  if (wake) has_records_.notify_one();
}

void LogsPublisher::ReportDropped() {
  if (dropped_unreported_ == 0) return;
  logging::DefaultLog(logging::Level::kWarning,
                      fmt::format(kDroppedLine, dropped_unreported_, options_.capacity,
                                  options_.capacity_bytes));
  dropped_unreported_ = 0;
}

void LogsPublisher::Ship() {
  std::vector<rabbitmq::KeyedBody> batch;
  std::vector<Record> done;
  std::unique_ptr<backoff::SigmoidBackoff> pacing;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      shipper_waiting_ = true;
      has_records_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      shipper_waiting_ = false;
      // An empty queue here means that stopping_ is set. After Close the loop therefore goes on
      // shipping until the queue is empty or the context is cancelled.
      if (queue_.empty() || ship_.context.IsDone()) break;
      // The records stay in the queue until they are confirmed; Enqueue only appends, which
      // keeps references to the queue's elements valid.
      batch.clear();
      size_t bytes = 0;
      for (const Record& record : queue_) {
        // The byte limit applies only from the second record on, so a line longer than batch_bytes
        // still goes out, alone, instead of blocking the queue.
        if (batch.size() >= options_.batch_records ||
            (!batch.empty() && bytes + record.line.size() > options_.batch_bytes)) {
          break;
        }
        batch.push_back({*record.key, record.line});
        bytes += record.line.size();
      }
    }

    // Taken before the send, so that a channel replaced during a failed attempt counts as new when
    // WaitForChannel is asked below.
    uint64_t generation = publisher_->ChannelGeneration();
    if (publisher_->PublishConfirmed(ship_.context, batch)) {
      pacing.reset();
      {
        std::lock_guard lock(mu_);
        // Only the shipper removes records and Enqueue only appends, so the first batch.size()
        // elements are still the ones just sent.
        done.assign(std::make_move_iterator(queue_.begin()),
                    std::make_move_iterator(queue_.begin() + batch.size()));
        queue_.erase(queue_.begin(), queue_.begin() + batch.size());
        for (const Record& record : done) queued_bytes_ -= record.line.size();
        confirmed_ += batch.size();
        ReportDropped();
      }
      progress_.notify_all();
      done.clear();  // the lines are freed outside the lock
      continue;
    }
    if (ship_.context.IsDone()) break;
    // Wait for the channel that the publisher prepares next, or for the backoff's time.
    if (!pacing) {
      // Created at the first failure and reset by a success, so each outage starts its waits
      // afresh.
      pacing = backoff::NewBackoff(options_.max_retry_wait, {backoff::BackoffWithLogger(nullptr)});
    }
    std::chrono::seconds wait = pacing->NextWait();
    if (publisher_->Active()) {
      publisher_->WaitForChannel(generation, ship_.context, wait);
    } else {
      ship_.context.WaitFor(wait);  // no new channel will come; try the one there is
    }
  }
  {
    std::lock_guard lock(mu_);
    // Tells waiters in Flush and Close that no more confirmations will come.
    shipper_done_ = true;
  }
  progress_.notify_all();
}

bool LogsPublisher::Flush(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  // Records are confirmed in queue order, so comparing totals is enough: with 8 enqueued at the
  // call, confirmed_ reaching 8 covers them all, whatever is added later. If the shipper ends
  // first, the wait stops early and the last comparison gives the answer.
  uint64_t target = enqueued_;
  return progress_.wait_for(lock, timeout, [&] { return confirmed_ >= target || shipper_done_; }) &&
         confirmed_ >= target;
}

size_t LogsPublisher::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

uint64_t LogsPublisher::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

Status LogsPublisher::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    stopping_ = true;
  }
  has_records_.notify_all();
  {
    std::unique_lock lock(mu_);
    progress_.wait_for(lock, options_.flush_timeout, [&] { return shipper_done_; });
  }
  // Must precede the join: a shipper still waiting for a confirmation or a retry would otherwise
  // hold Close past the flush time.
  ship_.cancel();
  if (shipper_.joinable()) shipper_.join();
  {
    std::lock_guard lock(mu_);
    // Covers drops that no later confirmation has reported.
    ReportDropped();
    if (!queue_.empty()) {
      logging::DefaultLog(logging::Level::kWarning, fmt::format(kUnshippedLine, queue_.size()));
    }
  }
  return publisher_->Close();
}

Result<std::shared_ptr<LogsPublisher>> NewLogsPublisher(std::shared_ptr<rabbitmq::Connection> conn,
                                                        Options options) {
  std::vector<rabbitmq::PublisherOption> publisher_options{
      rabbitmq::PublisherWithLogger(rabbitmq::LoggerConfig{}),
      rabbitmq::PublisherWithConfirms(),
  };
  for (auto& option : options.publisher_options) publisher_options.push_back(option);
  auto publisher = rabbitmq::NewPublisher(
      std::move(conn), publisher_options,
      {.name = std::string(kExchangeName), .kind = std::string(kExchangeKind)});
  if (!publisher) {
    return Fail(errors::Wrap(publisher.error(), std::string(kNewLogsPublisherFailed)));
  }
  return std::make_shared<LogsPublisher>(std::move(*publisher), std::move(options));
}

}  // namespace tools::logs_producer
