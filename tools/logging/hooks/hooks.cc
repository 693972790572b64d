#include "tools/logging/hooks/hooks.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tools::hooks {

Status WriterHook::Fire(logging::Record& record) {
  auto bytes = record.Bytes();
  if (!bytes) return Fail(bytes.error());
  return sink_->Write(*bytes);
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

std::shared_ptr<logging::Output> NewStdoutHook() {
  return std::make_shared<WriterHook>(std::make_shared<FdSink>(STDOUT_FILENO, "/dev/stdout"));
}

}  // namespace tools::hooks
