// Pacing of retries. The wait before retry k follows a logistic curve over k: one second for the
// first ten retries, a steep climb around the sixteenth, then the maximum plus one second:
//
//   wait(k) = whole seconds of  max ÷ (1 + e^(−0.5 × (k − 16))) + 1
//
// A backoff paces one retry episode: make a fresh one per episode and call BackoffRetry once
// before each retry. It never gives up by itself; the caller stops on success or cancellation.
//
//   auto backoff = backoff::NewBackoff(15s, {backoff::BackoffWithLogger(logger)});
//   while (!Connect()) {
//     if (auto waited = backoff->BackoffRetry(ctx); !waited) return Fail(waited.error());
//   }
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "tools/context/context.h"
#include "tools/errors/errors.h"
#include "tools/logging/logger.h"

namespace tools::backoff {

// Wraps the context's error when a wait is cut short.
inline constexpr std::string_view kDoneFailed = "tools sigmoidBackoff BackoffRetry Done failed";

class Backoff {
 public:
  virtual ~Backoff() = default;
  // Waits before the next retry; fails only when `ctx` ends first. Not for concurrent use.
  virtual Status BackoffRetry(const Context& ctx) = 0;
};

class SigmoidBackoff : public Backoff {
 public:
  explicit SigmoidBackoff(std::chrono::nanoseconds max_timeout);

  Status BackoffRetry(const Context& ctx) override;

  // The wait before the next retry; counts the attempt. BackoffRetry waits this long.
  std::chrono::seconds NextWait();
  double Attempts() const { return attempts_; }

  // Null: no "Retrying in" line.
  void SetLogger(std::shared_ptr<const logging::CtxLogger> logger) { logger_ = std::move(logger); }

 private:
  double attempts_ = 0;
  double max_timeout_;  // seconds
  double c1_ = 0.5;     // steepness
  double c2_ = 15;      // the attempt count at the curve's midpoint
  // Counts the attempt and writes "Retrying in" for the wait ahead; returns the wait.
  std::chrono::seconds Announce(const Context& ctx);
  Status Done(const Context& ctx) const;

  std::shared_ptr<const logging::CtxLogger> logger_ = logging::DefaultLogger();
};

using Option = std::function<void(SigmoidBackoff&)>;

// Sets the logger that writes "Retrying in <wait>" before each wait (the process's default
// logger on standard error unless set).
Option BackoffWithLogger(std::shared_ptr<const logging::CtxLogger> logger);

std::unique_ptr<SigmoidBackoff> NewBackoff(std::chrono::nanoseconds max_timeout,
                                           const std::vector<Option>& options = {});

}  // namespace tools::backoff
