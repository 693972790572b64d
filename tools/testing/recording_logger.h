// A CtxLogger for tests that keeps every record (level and message) in memory, from any thread.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tools/logging/logger.h"

namespace tools::testing {

class RecordingLogger final : public logging::CtxLogger {
 public:
  struct Record {
    logging::Level level;
    std::string message;
  };

  bool Enabled(logging::Level) const override { return true; }
  void LogWithCtx(logging::Level level, const Context&, std::string message) const override {
    std::lock_guard lock(mutex_);
    records_.push_back({level, std::move(message)});
  }

  std::vector<Record> Records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The messages at `level`, in order.
  std::vector<std::string> Messages(logging::Level level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> messages;
    for (const Record& record : records_) {
      if (record.level == level) messages.push_back(record.message);
    }
    return messages;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Record> records_;
};

}  // namespace tools::testing
