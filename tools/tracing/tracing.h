// Tracing: every unit of work gets a trace id and a span id, carried in request contexts and, in
// W3C Trace Context headers, across process boundaries. Spans are made and ended but never
// exported.
//
// At process start, once:
//   tracing::Setup({.service_name = "my-service"});  // provider + propagators, process-wide; reads
//   the OTEL_* variables
//
// A root span for the life of a command, and a child of whatever span a context carries:
//   auto run = tracing::GetTracer("cmd").Start(context::Background(), "Run");
//   ... run.context is the root scope ...
//   run.span->End();
//   auto [ctx, span] = tracing::GetTracer("cmd").Start(parent_ctx, "work");
//
// What log records and error answers need:
//   tracing::TraceIdHexOf(ctx)   // 32 zeros when there is no span
//
// Incoming requests: ServerTracing (http_server.h). Outgoing requests:
//   tracing::GlobalPropagator()->Inject(ctx, request.headers);
#pragma once

#include <memory>
#include <string>

#include "tools/tracing/attributes.h"
#include "tools/tracing/baggage.h"
#include "tools/tracing/environment.h"
#include "tools/tracing/http_server.h"
#include "tools/tracing/propagation.h"
#include "tools/tracing/resource.h"
#include "tools/tracing/sampler.h"
#include "tools/tracing/span.h"
#include "tools/tracing/span_context.h"
#include "tools/tracing/tracer.h"

namespace tools::tracing {

struct SetupOptions {
  // The "service.name" that the resource always carries.
  std::string service_name;
  // The "service.version"; empty: "1.0.0".
  std::string service_version;
  EnvLookup env = ProcessEnvironment();
};

// The service's resource: the default resource, then schema 1.17.0 with "service.name" (the
// given name) and "service.version", laid over the attributes from OTEL_RESOURCE_ATTRIBUTES and
// OTEL_SERVICE_NAME. The service's own values win on every shared key.
Resource ServiceResource(const SetupOptions& options);

// The service's provider: the resource above, the sampler and span limits from the environment,
// no processor (nothing is exported).
std::shared_ptr<const TracerProvider> NewServiceTracerProvider(const SetupOptions& options);

// Makes the service's provider and the composite propagator (Trace Context, then Baggage) the
// process-wide ones. Called once at process start, before any span is opened.
void Setup(const SetupOptions& options);

}  // namespace tools::tracing
