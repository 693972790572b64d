/*
 * Builds the resource, provider and propagator that Setup installs process-wide. ServiceResource
 * feeds NewServiceTracerProvider, which reads the sampler and limits through the same options.env.
 * A failed resource merge goes to HandleError and still leaves a resource to use, so startup
 * continues.
 */
#include "tools/tracing/tracing.h"

namespace tools::tracing {
namespace {

constexpr std::string_view kDefaultServiceVersion = "1.0.0";

}  // namespace

Resource ServiceResource(const SetupOptions& options) {
  std::string version = options.service_version.empty() ? std::string(kDefaultServiceVersion)
                                                        : options.service_version;
  Resource service(
      {
          {std::string(kServiceName), options.service_name},
          {std::string(kServiceVersion), std::move(version)},
      },
      std::string(kSchemaUrl));
  Resource base = DefaultResource();
  if (auto merged = Resource::Merge(base, service)) {
    base = std::move(*merged);
  } else {
    HandleError(merged.error());
    // Gives up the default attributes but keeps the service's own name and version.
    base = std::move(service);
  }
  // The second argument wins on shared keys, so base goes last: OTEL_SERVICE_NAME=other cannot
  // replace the given service_name.
  auto merged = Resource::Merge(ResourceFromEnvironment(options.env), base);
  if (!merged) {
    HandleError(merged.error());
    return base;
  }
  return std::move(*merged);
}

std::shared_ptr<const TracerProvider> NewServiceTracerProvider(const SetupOptions& options) {
  return std::make_shared<const TracerProvider>(TracerProviderOptions{
      .resource = ServiceResource(options),
      .sampler = SamplerFromEnvironment(options.env),
      .limits = SpanLimitsFromEnvironment(options.env),
  });
}

void Setup(const SetupOptions& options) {
  SetGlobalTracerProvider(NewServiceTracerProvider(options));
  SetGlobalPropagator(CompositePropagator({TraceContextPropagator(), BaggagePropagator()}));
}

}  // namespace tools::tracing
