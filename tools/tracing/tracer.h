// Tracer providers and tracers: where spans are made.
//
// A provider holds what all its spans share (resource, sampler, limits, processors); a tracer is
// a provider's handle for one instrumented component ("cmd", the HTTP server layer). The
// process-wide provider is set once at start-up (see Setup in tracing.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/context/context.h"
#include "tools/tracing/attributes.h"
#include "tools/tracing/environment.h"
#include "tools/tracing/resource.h"
#include "tools/tracing/sampler.h"
#include "tools/tracing/span.h"

namespace tools::tracing {

struct StartOptions {
  SpanKind kind = SpanKind::kInternal;
  Attributes attributes;
  std::optional<SystemTime> start_time;  // now when unset
  bool new_root = false;                 // ignore the context's span: start a new trace
};

// A started span and the child context that carries it as its current span.
struct StartedSpan {
  Context context;
  std::shared_ptr<Span> span;
};

// What a provider's tracers share; defined in tracer.cc.
struct ProviderState;

class Tracer {
 public:
  Tracer(std::shared_ptr<const ProviderState> provider, InstrumentationScope scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}

  // Starts a span whose parent is the span of `ctx` (none for a background context, which
  // makes a root span with a new trace id). The span is marked sampled, and records when a
  // processor will see it, as the provider's sampler decides; when it does not record it still
  // has its own valid ids.
  StartedSpan Start(const Context& ctx, std::string name, StartOptions options = {}) const;
  // Whether spans of this tracer keep what is recorded into them. They do only when a processor
  // will see them: without one, a span carries its identity and nothing else, and callers can
  // skip building attributes.
  bool Records() const;

  const InstrumentationScope& scope() const { return scope_; }

 private:
  std::shared_ptr<const ProviderState> provider_;
  InstrumentationScope scope_;
};

struct TracerProviderOptions {
  Resource resource = DefaultResource();
  std::shared_ptr<const Sampler> sampler = DefaultSampler();
  SpanLimits limits;
  // Nothing exported by default: spans end and are dropped.
  std::vector<std::shared_ptr<SpanProcessor>> processors;
};

class TracerProvider {
 public:
  explicit TracerProvider(TracerProviderOptions options = {});

  Tracer GetTracer(std::string_view name, std::string_view version = {}) const;
  const Resource& resource() const;
  const Sampler& sampler() const;
  const SpanLimits& limits() const;

 private:
  std::shared_ptr<const ProviderState> state_;
};

// OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT, OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT,
// OTEL_SPAN_EVENT_COUNT_LIMIT, OTEL_EVENT_ATTRIBUTE_COUNT_LIMIT, with OTEL_ATTRIBUTE_COUNT_LIMIT
// and OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT as fall-backs. A value that is no integer is reported
// and the default kept.
SpanLimits SpanLimitsFromEnvironment(const EnvLookup& env);

// The process-wide provider. Until one is set, a provider with the default options.
std::shared_ptr<const TracerProvider> GlobalTracerProvider();
void SetGlobalTracerProvider(std::shared_ptr<const TracerProvider> provider);
// A tracer of the process-wide provider.
Tracer GetTracer(std::string_view name);

}  // namespace tools::tracing
