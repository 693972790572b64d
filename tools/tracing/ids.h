// Random trace and span identifiers, from a generator of each thread's own.
#pragma once

#include "tools/tracing/span_context.h"

namespace tools::tracing {

// 16 random bytes, never all zero.
TraceId NewTraceId();
// 8 random bytes, never all zero.
SpanId NewSpanId();

}  // namespace tools::tracing
