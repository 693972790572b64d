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

std::shared_ptr<logging::Output> NewStdoutHook() {
  // A write to the null device has no effect, yet under load its system call costs about as
  // much as writing the line to the log file.
  if (IsNullDevice(STDOUT_FILENO)) return std::make_shared<DiscardHook>();
  return std::make_shared<WriterHook>(std::make_shared<FdSink>(STDOUT_FILENO, "/dev/stdout"));
}

}  // namespace tools::hooks
