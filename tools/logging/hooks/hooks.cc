#include "tools/logging/hooks/hooks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tools::hooks {

Status WriterHook::Fire(logging::Record& record) {
  auto bytes = record.Bytes();
  if (!bytes) return Fail(bytes.error());
  Status written = sink_->Write(*bytes);
  if (record.GetLevel() > logging::Level::kError) return written;
  Status flushed = sink_->Flush();
  return written ? flushed : written;
}

Status FdSink::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errors::New(fmt::format("write {}: {}", name_, std::strerror(errno))));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

BufferedSink::BufferedSink(std::shared_ptr<logging::ByteSink> inner,
                           std::chrono::milliseconds interval, size_t max_batch)
    : inner_(std::move(inner)), interval_(interval), max_batch_(max_batch) {
  thread_ = std::thread([this] { Loop(); });
}

BufferedSink::~BufferedSink() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
  (void)Flush();
}

Status BufferedSink::Write(std::string_view bytes) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (pending_.size() + bytes.size() <= max_batch_) {
        const bool first = pending_.empty();
        pending_.append(bytes);
        // A thread gathering a batch already has the line; only a waiting one needs waking.
        if (first && waiting_) cv_.notify_one();
        return last_;
      }
      if (pending_.empty()) break;  // longer than a batch
    }
    std::lock_guard write(write_mu_);
    (void)FlushLocked();  // makes room; a failure shows in last_
  }
  std::lock_guard write(write_mu_);
  Status held = FlushLocked();
  Status status = inner_->Write(bytes);
  return held ? status : held;
}

Status BufferedSink::Flush() {
  std::lock_guard write(write_mu_);
  return FlushLocked();
}

Status BufferedSink::FlushLocked() {
  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return last_;
    batch_.swap(pending_);
  }
  Status status = inner_->Write(batch_);
  batch_.clear();  // held lines never exceed max_batch_: the memory serves the next batch
  std::lock_guard lock(mu_);
  last_ = status;
  return status;
}

void BufferedSink::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    waiting_ = true;
    cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    waiting_ = false;
    if (stopping_) return;
    cv_.wait_for(lock, interval_, [&] { return stopping_; });
    lock.unlock();
    (void)Flush();
    lock.lock();
  }
}

namespace {

// Takes every record and writes nothing.
class DiscardHook final : public logging::Output {
 public:
  Status Fire(logging::Record&) override { return {}; }
};

bool IsNullDevice(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

}  // namespace

std::shared_ptr<logging::Output> NewStdoutHook(std::chrono::milliseconds interval) {
  // A write to the null device has no effect, yet under load its system call costs about as
  // much as writing the line to a file.
  if (IsNullDevice(STDOUT_FILENO)) return std::make_shared<DiscardHook>();
  std::shared_ptr<logging::ByteSink> sink = std::make_shared<FdSink>(STDOUT_FILENO, "/dev/stdout");
  if (interval.count() > 0) sink = std::make_shared<BufferedSink>(sink, interval, kBatchBytes);
  return std::make_shared<WriterHook>(std::move(sink));
}

}  // namespace tools::hooks
