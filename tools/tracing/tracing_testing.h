// Test support for code that traces: a fixed environment, a processor that keeps ended spans,
// and a guard that collects the problems reported to the error handler.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/tracing/tracing.h"

namespace tools::tracing::testing {

inline EnvLookup FixedEnv(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class RecordingProcessor : public SpanProcessor {
 public:
  void OnEnd(const SpanData& span) override {
    std::lock_guard lock(mu_);
    ended_.push_back(span);
  }
  std::vector<SpanData> Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SpanData> ended_;
};

// Collects reported errors while alive; restores the default handler at the end.
class ReportedErrors {
 public:
  ReportedErrors() {
    SetErrorHandler([this](const Error& error) {
      std::lock_guard lock(mu_);
      texts_.push_back(error.Text());
    });
  }
  ~ReportedErrors() { SetErrorHandler(nullptr); }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

}  // namespace tools::tracing::testing
