// A CtxLogger for tests: it keeps every line ("<level> <message>") and lets a test wait for
// lines logged from other threads.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tools/logging/logger.h"

namespace tools::testing {

class RecordingLogger : public logging::CtxLogger {
 public:
  bool Enabled(logging::Level) const override { return true; }
  void LogWithCtx(logging::Level level, const Context&, std::string message) const override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(logging::LevelName(level)) + " " + message);
    cv_.notify_all();
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until `n` lines have been logged and returns them all.
  std::vector<std::string> WaitForLines(size_t n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return lines_.size() >= n; });
    return lines_;
  }
  // Waits until `n` lines that contain `text` have been logged.
  void WaitForCount(const std::string& text, size_t n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return CountLocked(text) >= n; });
  }
  void WaitFor(const std::string& text) const { WaitForCount(text, 1); }
  // The lines that contain `text`.
  size_t Count(const std::string& text) const {
    std::lock_guard lock(mu_);
    return CountLocked(text);
  }

 private:
  size_t CountLocked(const std::string& text) const {
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& line) { return line.find(text) != line.npos; });
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::string> lines_;
};

}  // namespace tools::testing
