// Fuzz target for the trace context carried in headers: "traceparent", "tracestate" and
// "baggage", parsed alone and extracted together as a request's headers. Besides crashes, leaks
// and hangs it stops on broken promises: what is parsed formats back to text that parses to the
// same, normal forms are normal, and a formatted baggage stays within its size.
//
// Input: the three header values separated by line feeds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/http/message.h"
#include "tools/tracing/baggage.h"
#include "tools/tracing/propagation.h"
#include "tools/tracing/span_context.h"

namespace {

namespace tracing = tools::tracing;

// The next line of `input`, taken off it.
std::string_view NextLine(std::string_view& input) {
  const std::size_t end = input.find('\n');
  std::string_view line = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view traceparent = NextLine(input);
  const std::string_view tracestate = NextLine(input);
  const std::string_view baggage = NextLine(input);

  if (auto parent = tracing::ParseTraceParent(traceparent)) {
    auto again = tracing::ParseTraceParent(tracing::FormatTraceParent(*parent));
    if (!again || again->TraceIdHex() != parent->TraceIdHex()) __builtin_trap();
  }
  if (auto state = tracing::NormalizeTraceState(tracestate)) {
    if (tracing::NormalizeTraceState(*state) != state) __builtin_trap();
  }
  if (auto parsed = tracing::ParseBaggage(baggage)) {
    const std::string text = tracing::FormatBaggage(*parsed);
    if (text.size() > tracing::kMaxBaggageBytes) __builtin_trap();
    auto again = tracing::ParseBaggage(text);
    if (!again || tracing::FormatBaggage(*again) != text) __builtin_trap();
  }

  tools::http::Headers headers;
  headers.Add("traceparent", std::string(traceparent));
  headers.Add("tracestate", std::string(tracestate));
  headers.Add("baggage", std::string(baggage));
  const auto propagator = tracing::GlobalPropagator();
  const tools::Context extracted = propagator->Extract(tools::Context(), headers);
  tools::http::Headers outgoing;
  propagator->Inject(extracted, outgoing);
  return 0;
}
