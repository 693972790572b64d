// The identity of a span as it travels in a request context: what log records, error answers
// and outgoing requests need to name the trace.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/context/context.h"

namespace tools::tracing {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

inline constexpr uint8_t kSampledFlag = 0x01;

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  uint8_t trace_flags = 0;  // bit 0: sampled
  // The W3C "tracestate" list in its normalised form ("k1=v1,k2=v2"), empty when there is none.
  std::string trace_state;
  // True when the span lives in another process (the context came from incoming headers).
  bool remote = false;

  bool IsValid() const;
  bool IsSampled() const { return (trace_flags & kSampledFlag) != 0; }
  // 32 lower-case hexadecimal digits; all zeros for an empty trace id.
  std::string TraceIdHex() const;
  std::string SpanIdHex() const;

  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

// The key under which a request context holds its current span (a std::shared_ptr<Span>, see
// span.h).
inline constexpr std::string_view kSpanContextKey = "tools.tracing.span_context";

// A child of `parent` whose current span is a span that records nothing and only carries `span`
// (a remote parent taken from incoming headers, for instance).
Context ContextWithSpanContext(const Context& parent, SpanContext span);
// The span context of the context's current span; an empty (invalid) one when there is none.
SpanContext SpanContextFromContext(const Context& ctx);
// The trace id of the context's current span as 32 lower-case hexadecimal digits, all zeros when
// there is none: what log records and error answers show.
std::string TraceIdHexOf(const Context& ctx);

// Writes the bytes as lower-case hexadecimal digits, high nibble first.
std::string HexString(const uint8_t* bytes, size_t size);

}  // namespace tools::tracing
