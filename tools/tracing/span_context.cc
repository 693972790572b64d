#include "tools/tracing/span_context.h"

#include <algorithm>

namespace tools::tracing {
namespace {

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

bool SpanContext::IsValid() const { return !AllZero(trace_id) && !AllZero(span_id); }
std::string SpanContext::TraceIdHex() const { return Hex(trace_id); }
std::string SpanContext::SpanIdHex() const { return Hex(span_id); }

Context ContextWithSpanContext(const Context& parent, SpanContext span) {
  return context::WithValue(parent, std::string(kSpanContextKey), std::move(span));
}

SpanContext SpanContextFromContext(const Context& ctx) {
  if (const auto* span = ctx.ValueAs<SpanContext>(kSpanContextKey)) return *span;
  return {};
}

}  // namespace tools::tracing
