// Samplers: whether a new span records and whether its trace is marked sampled.
//
// The default is parent-based: a span with a parent follows the parent's sampled flag, a root
// span is always sampled. OTEL_TRACES_SAMPLER and OTEL_TRACES_SAMPLER_ARG choose another.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tools/tracing/attributes.h"
#include "tools/tracing/environment.h"
#include "tools/tracing/span.h"
#include "tools/tracing/span_context.h"

namespace tools::tracing {

enum class SamplingDecision { kDrop, kRecordOnly, kRecordAndSample };

struct SamplingResult {
  SamplingDecision decision = SamplingDecision::kDrop;
  std::string trace_state;  // the new span's tracestate
};

struct SamplingParameters {
  const SpanContext& parent;  // invalid for a root span
  const TraceId& trace_id;
  std::string_view name;
  SpanKind kind;
  const Attributes& attributes;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingResult ShouldSample(const SamplingParameters& params) const = 0;
  // A short name with the settings, e.g. "TraceIdRatioBased{0.25}".
  virtual std::string Description() const = 0;
};

std::shared_ptr<const Sampler> AlwaysOnSampler();
std::shared_ptr<const Sampler> AlwaysOffSampler();
// Samples the given share of traces, judged from the trace id alone so that every process
// decides alike for one trace. Ratios at or above 1 sample all, at or below 0 none.
std::shared_ptr<const Sampler> TraceIdRatioBasedSampler(double ratio);

struct ParentBasedOptions {
  std::shared_ptr<const Sampler> remote_parent_sampled = AlwaysOnSampler();
  std::shared_ptr<const Sampler> remote_parent_not_sampled = AlwaysOffSampler();
  std::shared_ptr<const Sampler> local_parent_sampled = AlwaysOnSampler();
  std::shared_ptr<const Sampler> local_parent_not_sampled = AlwaysOffSampler();
};
// Follows the parent's decision; `root` decides for spans without a parent.
std::shared_ptr<const Sampler> ParentBasedSampler(std::shared_ptr<const Sampler> root,
                                                  ParentBasedOptions options = {});

// The sampler for spans when nothing else is chosen: parent-based, sampling every root.
std::shared_ptr<const Sampler> DefaultSampler();

inline constexpr std::string_view kTracesSamplerEnv = "OTEL_TRACES_SAMPLER";
inline constexpr std::string_view kTracesSamplerArgEnv = "OTEL_TRACES_SAMPLER_ARG";

// The sampler named by OTEL_TRACES_SAMPLER ("always_on", "always_off", "traceidratio",
// "parentbased_always_on", "parentbased_always_off", "parentbased_traceidratio", in any letter
// case), with the ratio from OTEL_TRACES_SAMPLER_ARG (1 when unset or not a number in [0, 1]).
// Unset: the default. An unknown name is reported to the error handler and gives the default.
std::shared_ptr<const Sampler> SamplerFromEnvironment(const EnvLookup& env);

}  // namespace tools::tracing
