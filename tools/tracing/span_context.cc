/*
 * Tests and prints span identities and moves them in and out of a request context. The context
 * holds a whole span, so a bare SpanContext is wrapped in a non-recording one and read back from
 * whichever span is current.
 */
#include "tools/tracing/span_context.h"

#include <algorithm>

#include "tools/tracing/span.h"

namespace tools::tracing {
namespace {

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

std::string HexString(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * size, '0');
  for (size_t i = 0; i < size; ++i) {
    // The high nibble goes first: 0xAF becomes "af".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

// Both ids must be nonzero; a trace id without a span id is invalid.
bool SpanContext::IsValid() const { return !AllZero(trace_id) && !AllZero(span_id); }
std::string SpanContext::TraceIdHex() const { return HexString(trace_id.data(), trace_id.size()); }
std::string SpanContext::SpanIdHex() const { return HexString(span_id.data(), span_id.size()); }

Context ContextWithSpanContext(const Context& parent, SpanContext span) {
  return ContextWithSpan(parent, Span::NonRecording(std::move(span)));
}

std::string TraceIdHexOf(const Context& ctx) { return SpanContextFromContext(ctx).TraceIdHex(); }

SpanContext SpanContextFromContext(const Context& ctx) {
  if (auto span = SpanFromContext(ctx)) return span->span_context();
  return {};
}

}  // namespace tools::tracing
