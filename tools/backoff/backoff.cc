#include "tools/backoff/backoff.h"

#include <cmath>

#include "tools/duration/duration.h"

namespace tools::backoff {
namespace {

// Euler's number as the nearest double, raised to a power: the curve's values are defined with
// this base, to the last bit (the waits reach exactly max + 1 from the ninetieth retry on).
constexpr double kE = 2.718281828459045;

}  // namespace

SigmoidBackoff::SigmoidBackoff(std::chrono::nanoseconds max_timeout)
    : max_timeout_(std::chrono::duration<double>(max_timeout).count()) {}

std::chrono::seconds SigmoidBackoff::NextWait() {
  double x = -c1_ * (attempts_ - c2_);
  double p = std::pow(kE, x);
  attempts_ += 1;
  double d = max_timeout_ / (p + 1) + 1;
  return std::chrono::seconds(static_cast<int64_t>(d));
}

std::chrono::seconds SigmoidBackoff::Announce(const Context& ctx) {
  std::chrono::seconds wait = NextWait();
  // In the waiting thread: the system logger's outputs take a line below error level without
  // waiting for a write, and a thread per wait failed to start in a reconnect storm, when
  // threads ran out, ending the process.
  if (logger_) logger_->InfofWithCtx(ctx, "Retrying in {}\n", duration::Format(wait));
  return wait;
}

Status SigmoidBackoff::Done(const Context& ctx) const {
  if (auto err = ctx.Err()) return Fail(errors::Wrap(*err, std::string(kDoneFailed)));
  // The deadline passed but the scope's own timer has not ended it yet.
  return Fail(errors::Wrap(context::DeadlineExceeded(), std::string(kDoneFailed)));
}

Status SigmoidBackoff::BackoffRetry(const Context& ctx) {
  if (ctx.WaitFor(Announce(ctx))) return Done(ctx);
  return {};
}

Option BackoffWithLogger(std::shared_ptr<const logging::CtxLogger> logger) {
  return [logger = std::move(logger)](SigmoidBackoff& backoff) { backoff.SetLogger(logger); };
}

std::unique_ptr<SigmoidBackoff> NewBackoff(std::chrono::nanoseconds max_timeout,
                                           const std::vector<Option>& options) {
  auto backoff = std::make_unique<SigmoidBackoff>(max_timeout);
  for (const Option& option : options) option(*backoff);
  return backoff;
}

}  // namespace tools::backoff
