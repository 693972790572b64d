/*
 * Starts spans and holds the provider state they share. Start takes the parent from the context,
 * picks the ids, asks the sampler, and then makes either a recording span or one that only carries
 * its identity. Tracers share ownership of the provider's state, so they keep working after the
 * provider object is gone. The process-wide provider lives in a slot that is filled with a default
 * on demand.
 */
#include "tools/tracing/tracer.h"

#include <fmt/format.h>

#include <charconv>

#include "tools/tracing/ids.h"
#include "tools/tracing/process_wide.h"

namespace tools::tracing {

struct ProviderState {
  std::shared_ptr<const SpanPipeline> pipeline;
  std::shared_ptr<const Sampler> sampler;
};

StartedSpan Tracer::Start(const Context& ctx, std::string name, StartOptions options) const {
  SpanContext parent = options.new_root ? SpanContext{} : SpanContextFromContext(ctx);
  // Resets a half-filled parent, such as one with a trace id but no span id, so that neither the
  // sampler nor the span sees its remains.
  if (!parent.IsValid()) parent = SpanContext{};

  SpanContext span_context{
      .trace_id = parent.IsValid() ? parent.trace_id : NewTraceId(),
      .span_id = NewSpanId(),
  };
  // The parameters refer to `name`, `parent` and the attributes without owning them, so these may
  // be moved into the span only after this call.
  SamplingResult sampling = provider_->sampler->ShouldSample({
      .parent = parent,
      .trace_id = span_context.trace_id,
      .name = name,
      .kind = options.kind,
      .attributes = options.attributes,
  });
  span_context.trace_state = std::move(sampling.trace_state);
  // kRecordOnly gets no flag: such a span can record here while its context tells others it is not
  // sampled.
  if (sampling.decision == SamplingDecision::kRecordAndSample) {
    span_context.trace_flags = kSampledFlag;
  }

  std::shared_ptr<Span> span;
  // Without processors even a sampled span records nothing, but it keeps the sampled flag set
  // above, so children and outgoing requests still follow the decision.
  if (sampling.decision == SamplingDecision::kDrop || !Records()) {
    span = Span::NonRecording(std::move(span_context));
  } else {
    span = std::make_shared<Span>(provider_->pipeline, scope_, std::move(name), options.kind,
                                  std::move(span_context), std::move(parent),
                                  options.start_time.value_or(std::chrono::system_clock::now()),
                                  std::move(options.attributes));
  }
  return {ContextWithSpan(ctx, span), span};
}

bool Tracer::Records() const { return !provider_->pipeline->processors.empty(); }

TracerProvider::TracerProvider(TracerProviderOptions options) {
  auto pipeline = std::make_shared<SpanPipeline>(SpanPipeline{
      .resource = std::make_shared<const Resource>(std::move(options.resource)),
      .limits = options.limits,
      .processors = std::move(options.processors),
  });
  state_ = std::make_shared<const ProviderState>(ProviderState{
      .pipeline = std::move(pipeline),
      .sampler = options.sampler ? std::move(options.sampler) : DefaultSampler(),
  });
}

Tracer TracerProvider::GetTracer(std::string_view name, std::string_view version) const {
  return Tracer(state_, {std::string(name), std::string(version)});
}

const Resource& TracerProvider::resource() const { return *state_->pipeline->resource; }
const Sampler& TracerProvider::sampler() const { return *state_->sampler; }
const SpanLimits& TracerProvider::limits() const { return state_->pipeline->limits; }

namespace {

// Sets `limit` from the first of `names` that is set; a value that is no integer is reported.
void ReadLimit(const EnvLookup& env, std::initializer_list<std::string_view> names, int& limit) {
  for (std::string_view name : names) {
    auto value = EnvValue(env, name);
    if (!value) continue;
    int parsed = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), parsed);
    // The whole value must be a number that fits an int: "12x" fails because parsing stops before
    // the end.
    if (ec != std::errc() || end != value->data() + value->size()) {
      HandleError(errors::New(fmt::format(
          "tools tracing SpanLimitsFromEnvironment: {}=\"{}\" is not an integer", name, *value)));
      // A malformed value ends the search, so the fall-back names are not tried and the default
      // stays.
      return;
    }
    limit = parsed;
    return;
  }
}

ProcessWide<std::shared_ptr<const TracerProvider>>& GlobalProviderSlot() {
  // Never deleted, so the slot remains usable while other static objects are destroyed at exit.
  static auto* global = new ProcessWide<std::shared_ptr<const TracerProvider>>();
  return *global;
}

}  // namespace

SpanLimits SpanLimitsFromEnvironment(const EnvLookup& env) {
  SpanLimits limits;
  // The specific name comes first and wins. With only OTEL_ATTRIBUTE_COUNT_LIMIT=64 set, both
  // attribute_count and attributes_per_event become 64.
  ReadLimit(env, {"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "OTEL_ATTRIBUTE_COUNT_LIMIT"},
            limits.attribute_count);
  ReadLimit(env, {"OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT", "OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT"},
            limits.attribute_value_length);
  ReadLimit(env, {"OTEL_SPAN_EVENT_COUNT_LIMIT"}, limits.event_count);
  ReadLimit(env, {"OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT", "OTEL_ATTRIBUTE_COUNT_LIMIT"},
            limits.attributes_per_event);
  return limits;
}

std::shared_ptr<const TracerProvider> GlobalTracerProvider() {
  return GlobalProviderSlot().Get([] { return std::make_shared<const TracerProvider>(); });
}

void SetGlobalTracerProvider(std::shared_ptr<const TracerProvider> provider) {
  GlobalProviderSlot().Set(std::move(provider));
}

// The tracer stays bound to the provider of this moment; setting another one later does not affect
// it.
Tracer GetTracer(std::string_view name) { return GlobalTracerProvider()->GetTracer(name); }

}  // namespace tools::tracing
