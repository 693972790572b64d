// Carrying the trace across process boundaries in text headers: W3C Trace Context
// ("traceparent", "tracestate") and W3C Baggage ("baggage").
//
// Extract reads a parent span context (marked remote) and baggage from incoming headers into a
// child context; Inject writes the context's current span and baggage into outgoing headers.
// Headers that break their grammar are ignored: the context stays as it was.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/context/context.h"
#include "tools/http/message.h"
#include "tools/tracing/span_context.h"

namespace tools::tracing {

inline constexpr std::string_view kTraceParentHeader = "traceparent";
inline constexpr std::string_view kTraceStateHeader = "tracestate";
inline constexpr std::string_view kBaggageHeader = "baggage";

// Where headers are read from: every value of the named field, in order.
class TextMapReader {
 public:
  virtual ~TextMapReader() = default;
  virtual std::vector<std::string_view> Values(std::string_view key) const = 0;
};

// Where headers are written to: replaces the named field.
class TextMapWriter {
 public:
  virtual ~TextMapWriter() = default;
  virtual void Set(std::string_view key, std::string value) = 0;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual Context Extract(const Context& ctx, const TextMapReader& carrier) const = 0;
  virtual void Inject(const Context& ctx, TextMapWriter& carrier) const = 0;
  // The header names it reads and writes.
  virtual std::vector<std::string> Fields() const = 0;

  // The same over HTTP header fields.
  Context Extract(const Context& ctx, const http::Headers& headers) const;
  void Inject(const Context& ctx, http::Headers& headers) const;
};

std::shared_ptr<const TextMapPropagator> TraceContextPropagator();
std::shared_ptr<const TextMapPropagator> BaggagePropagator();
// Runs the propagators in order: each extracts into the context the one before it produced.
std::shared_ptr<const TextMapPropagator> CompositePropagator(
    std::vector<std::shared_ptr<const TextMapPropagator>> propagators);

// The process-wide propagator. Until one is set: Trace Context, then Baggage.
std::shared_ptr<const TextMapPropagator> GlobalPropagator();
void SetGlobalPropagator(std::shared_ptr<const TextMapPropagator> propagator);

// The span context of a "traceparent" value (version "00" exactly, later versions by their
// first four fields), marked remote, with only the sampled flag kept. Nullopt when invalid.
std::optional<SpanContext> ParseTraceParent(std::string_view value);
// "00-<trace id>-<span id>-<flags>".
std::string FormatTraceParent(const SpanContext& span_context);
// A "tracestate" value in normal form (members joined by "," without blanks, empty members
// dropped). Nullopt when a member breaks the grammar, a key repeats or there are more than 32.
std::optional<std::string> NormalizeTraceState(std::string_view value);

}  // namespace tools::tracing
