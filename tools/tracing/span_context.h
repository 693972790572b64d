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

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  uint8_t trace_flags = 0;  // bit 0: sampled
  std::string trace_state;
  bool remote = false;

  bool IsValid() const;
  // 32 lower-case hexadecimal digits; all zeros for an empty trace id.
  std::string TraceIdHex() const;
  std::string SpanIdHex() const;
};

// The key under which a request context holds the SpanContext of its current span.
inline constexpr std::string_view kSpanContextKey = "tools.tracing.span_context";

Context ContextWithSpanContext(const Context& parent, SpanContext span);
// The span context of the context's current span; an empty (invalid) one when there is none.
SpanContext SpanContextFromContext(const Context& ctx);

}  // namespace tools::tracing
