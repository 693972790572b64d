// The tracing layer of the outbound client: a client span "HTTP <METHOD>" per exchange, a child
// of the span in the request's context, whose identity travels to the peer in "traceparent",
// "tracestate" and "baggage". Layers inside it see the span in the request's context.
#pragma once

#include <memory>
#include <string_view>

#include "tools/remote/transport.h"
#include "tools/tracing/propagation.h"
#include "tools/tracing/tracer.h"

namespace tools::remote {

// The instrumentation name of client spans.
inline constexpr std::string_view kClientTracerName = "tools/remote";

struct TracingOptions {
  // Null: the process-wide provider and propagator when the layer is made.
  std::shared_ptr<const tracing::TracerProvider> provider;
  std::shared_ptr<const tracing::TextMapPropagator> propagator;
};

// The span ends when the answer is complete (transports read the whole body first) or at once
// on an error; a status code of 400 or more marks it failed.
std::shared_ptr<const Transport> NewTracingTransport(std::shared_ptr<const Transport> inner,
                                                     TracingOptions options = {});

}  // namespace tools::remote
