/*
 * Decides for each new span whether it is recorded, and picks the sampler from the environment. A
 * sampler is immutable after construction, so one instance can serve many threads. The
 * parent-based one makes no decision itself: it routes to one of five others by the state of the
 * parent. The constant and ratio samplers return the parent's trace state with their decision, so
 * it carries on to the new span.
 */
#include "tools/tracing/sampler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "tools/tracing/text.h"

namespace tools::tracing {
namespace {

class ConstantSampler final : public Sampler {
 public:
  ConstantSampler(SamplingDecision decision, std::string description)
      : decision_(decision), description_(std::move(description)) {}
  SamplingResult ShouldSample(const SamplingParameters& params) const override {
    return {decision_, params.parent.trace_state};
  }
  std::string Description() const override { return description_; }

 private:
  SamplingDecision decision_;
  std::string description_;
};

class TraceIdRatioBased final : public Sampler {
 public:
  explicit TraceIdRatioBased(double ratio) : ratio_(ratio) {
    // The last 8 bytes of the id, read big-endian and halved, fall below this bound for the
    // chosen share of uniformly random ids.
    if (ratio >= 1) {
      // A halved 64-bit value is at most 2^63 - 1, so this bound admits every id.
      bound_ = uint64_t{1} << 63;
    } else if (ratio > 0) {
      // A ratio of 0.25 gives 2^61. A ratio of zero or less, or NaN, reaches neither branch and
      // leaves the bound at 0, which samples nothing.
      bound_ = static_cast<uint64_t>(ratio * static_cast<double>(uint64_t{1} << 63));
    }
  }
  SamplingResult ShouldSample(const SamplingParameters& params) const override {
    // The decision depends on the id alone, so the spans of one trace agree wherever the ratio is
    // the same. With the bound 2^61, x must be below 2^62, so byte 8 of the id must be under 0x40:
    // a quarter of the values.
    uint64_t x = 0;
    for (size_t i = 8; i < 16; ++i) x = (x << 8) | params.trace_id[i];
    bool sampled = ratio_ >= 1 || (x >> 1) < bound_;
    return {sampled ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop,
            params.parent.trace_state};
  }
  std::string Description() const override {
    // Doubled braces print as literal ones, so 0.25 gives "TraceIdRatioBased{0.25}".
    return fmt::format("TraceIdRatioBased{{{}}}", ratio_);
  }

 private:
  double ratio_;
  uint64_t bound_ = 0;
};

// The root and the four delegates are called without a null check, so all of them must be set.
class ParentBased final : public Sampler {
 public:
  ParentBased(std::shared_ptr<const Sampler> root, ParentBasedOptions options)
      : root_(std::move(root)), options_(std::move(options)) {}

  SamplingResult ShouldSample(const SamplingParameters& params) const override {
    const SpanContext& parent = params.parent;
    // Without a valid parent the span starts a trace; its remote and sampled flags would say
    // nothing, so this test comes first.
    if (!parent.IsValid()) return root_->ShouldSample(params);
    const Sampler* delegate;
    if (parent.remote) {
      delegate = parent.IsSampled() ? options_.remote_parent_sampled.get()
                                    : options_.remote_parent_not_sampled.get();
    } else {
      delegate = parent.IsSampled() ? options_.local_parent_sampled.get()
                                    : options_.local_parent_not_sampled.get();
    }
    return delegate->ShouldSample(params);
  }

  std::string Description() const override {
    return fmt::format(
        "ParentBased{{root:{},remoteParentSampled:{},remoteParentNotSampled:{},"
        "localParentSampled:{},localParentNotSampled:{}}}",
        root_->Description(), options_.remote_parent_sampled->Description(),
        options_.remote_parent_not_sampled->Description(),
        options_.local_parent_sampled->Description(),
        options_.local_parent_not_sampled->Description());
  }

 private:
  std::shared_ptr<const Sampler> root_;
  ParentBasedOptions options_;
};

// The ratio argument: 1 when unset; a value that is no number in [0, 1] is reported and gives 1.
double RatioFromEnvironment(const EnvLookup& env) {
  auto arg = EnvValue(env, kTracesSamplerArgEnv);
  if (!arg) return 1;
  std::string_view text = TrimSpace(*arg);
  double ratio = 0;
  // from_chars skips no leading blanks, hence the trim, and it stops at the first character that
  // does not fit, so "0.5x" is caught by comparing `end`. It also accepts "nan", which the negated
  // range test rejects because comparisons with NaN are false.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ratio);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() ||
      !(ratio >= 0 && ratio <= 1)) {
    HandleError(errors::New(fmt::format(
        "tools tracing SamplerFromEnvironment: {}=\"{}\" is not a ratio between 0 and 1",
        kTracesSamplerArgEnv, *arg)));
    return 1;
  }
  return ratio;
}

}  // namespace

std::shared_ptr<const Sampler> AlwaysOnSampler() {
  // One shared instance is enough, since it holds nothing that changes.
  static const auto sampler =
      std::make_shared<ConstantSampler>(SamplingDecision::kRecordAndSample, "AlwaysOnSampler");
  return sampler;
}

std::shared_ptr<const Sampler> AlwaysOffSampler() {
  static const auto sampler =
      std::make_shared<ConstantSampler>(SamplingDecision::kDrop, "AlwaysOffSampler");
  return sampler;
}

std::shared_ptr<const Sampler> TraceIdRatioBasedSampler(double ratio) {
  return std::make_shared<TraceIdRatioBased>(ratio);
}

std::shared_ptr<const Sampler> ParentBasedSampler(std::shared_ptr<const Sampler> root,
                                                  ParentBasedOptions options) {
  return std::make_shared<ParentBased>(std::move(root), std::move(options));
}

std::shared_ptr<const Sampler> DefaultSampler() { return ParentBasedSampler(AlwaysOnSampler()); }

std::shared_ptr<const Sampler> SamplerFromEnvironment(const EnvLookup& env) {
  auto value = EnvValue(env, kTracesSamplerEnv);
  if (!value) return DefaultSampler();
  // Case and outer blanks do not matter, so " Always_On " is accepted.
  const std::string name = text::AsciiLower(TrimSpace(*value));
  if (name == "always_on") return AlwaysOnSampler();
  if (name == "always_off") return AlwaysOffSampler();
  // The argument is read only for the two ratio names; with other samplers a bad one goes
  // unreported.
  if (name == "traceidratio") return TraceIdRatioBasedSampler(RatioFromEnvironment(env));
  if (name == "parentbased_always_on") return ParentBasedSampler(AlwaysOnSampler());
  if (name == "parentbased_always_off") return ParentBasedSampler(AlwaysOffSampler());
  if (name == "parentbased_traceidratio") {
    return ParentBasedSampler(TraceIdRatioBasedSampler(RatioFromEnvironment(env)));
  }
  HandleError(errors::New(fmt::format(
      "tools tracing SamplerFromEnvironment: unsupported {}=\"{}\", using the default sampler",
      kTracesSamplerEnv, *value)));
  return DefaultSampler();
}

}  // namespace tools::tracing
