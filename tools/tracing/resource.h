// The resource: the description of the process that every span carries (service name and
// version, the tracing library, attributes given by the environment).
#pragma once

#include <string>
#include <string_view>

#include "tools/errors/errors.h"
#include "tools/tracing/attributes.h"
#include "tools/tracing/environment.h"

namespace tools::tracing {

// The semantic conventions that this library's attribute names follow.
inline constexpr std::string_view kSchemaUrl = "https://opentelemetry.io/schemas/1.17.0";

inline constexpr std::string_view kServiceName = "service.name";
inline constexpr std::string_view kServiceVersion = "service.version";
inline constexpr std::string_view kSdkName = "telemetry.sdk.name";
inline constexpr std::string_view kSdkLanguage = "telemetry.sdk.language";
inline constexpr std::string_view kSdkVersion = "telemetry.sdk.version";

inline constexpr std::string_view kResourceAttributesEnv = "OTEL_RESOURCE_ATTRIBUTES";
inline constexpr std::string_view kServiceNameEnv = "OTEL_SERVICE_NAME";

class Resource {
 public:
  Resource() = default;
  Resource(Attributes attributes, std::string schema_url)
      : attributes_(std::move(attributes)), schema_url_(std::move(schema_url)) {}

  const Attributes& attributes() const { return attributes_; }
  const std::string& schema_url() const { return schema_url_; }
  const AttributeValue* Get(std::string_view key) const { return FindAttribute(attributes_, key); }

  // The attributes of both, `updating` winning on a shared key. The schema URL is the one that
  // is set; two different schema URLs cannot be merged.
  static Result<Resource> Merge(const Resource& base, const Resource& updating);

 private:
  Attributes attributes_;
  std::string schema_url_;
};

// What every resource starts from: this library's name, language and version, and the service
// name "unknown_service:<program name>".
Resource DefaultResource();

// The attributes given by OTEL_RESOURCE_ATTRIBUTES ("key=value,…", values percent-encoded) and
// OTEL_SERVICE_NAME (which wins over a "service.name" in the list). A malformed list is reported
// to the error handler and left out as a whole.
Resource ResourceFromEnvironment(const EnvLookup& env);

}  // namespace tools::tracing
