/*
 * Builds the resource attributes of the process from fixed defaults and from the environment, and
 * merges two resources into one. Parsing and merging return an error to their caller, while
 * reading the environment passes it to the error handler and carries on with what is left.
 */
#include "tools/tracing/resource.h"

#include <errno.h>
#include <fmt/format.h>

#include "tools/tracing/text.h"

namespace tools::tracing {
namespace {

constexpr std::string_view kLibraryName = "tools/tracing";
constexpr std::string_view kLibraryVersion = "1.0.0";

Result<Attributes> ParseResourceAttributes(std::string_view list) {
  Attributes attributes;
  size_t start = 0;
  // `start` may equal the size, so an empty list or a trailing comma gives a blank member, which
  // is skipped.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view member = list.substr(start, end - start);
    start = end + 1;
    if (TrimSpace(member).empty()) continue;
    size_t eq = member.find('=');
    // A missing '=' and a blank key take the same error path, so `eq` is a real position from here
    // on.
    std::string_view key = eq == std::string_view::npos ? "" : TrimSpace(member.substr(0, eq));
    if (key.empty()) {
      return Fail(errors::New(
          fmt::format("tools tracing ResourceFromEnvironment: {} member \"{}\" is not key=value",
                      kResourceAttributesEnv, member)));
    }
    // Trimming comes before decoding, so blanks written as %20 at either end of a value survive.
    auto value = PercentDecode(TrimSpace(member.substr(eq + 1)));
    if (!value) {
      return Fail(errors::New(fmt::format(
          "tools tracing ResourceFromEnvironment: {} value of \"{}\" has a bad percent escape",
          kResourceAttributesEnv, key)));
    }
    SetAttribute(attributes, std::string(key), std::move(*value));
  }
  return attributes;
}

}  // namespace

Result<Resource> Resource::Merge(const Resource& base, const Resource& updating) {
  // An empty URL counts as unset and gives way to the other; the same URL on both sides is no
  // conflict.
  std::string schema_url = base.schema_url_;
  if (schema_url.empty()) {
    schema_url = updating.schema_url_;
  } else if (!updating.schema_url_.empty() && updating.schema_url_ != schema_url) {
    return Fail(errors::New(
        fmt::format("tools tracing Resource Merge: conflicting schema URLs \"{}\" and \"{}\"",
                    schema_url, updating.schema_url_)));
  }
  Attributes attributes = base.attributes_;
  for (const auto& [key, value] : updating.attributes_) SetAttribute(attributes, key, value);
  return Resource(std::move(attributes), std::move(schema_url));
}

// The program name comes from glibc's program_invocation_short_name, which has no directory part.
Resource DefaultResource() {
  return Resource(
      {
          {std::string(kServiceName),
           fmt::format("unknown_service:{}", program_invocation_short_name)},
          {std::string(kSdkLanguage), std::string("cpp")},
          {std::string(kSdkName), std::string(kLibraryName)},
          {std::string(kSdkVersion), std::string(kLibraryVersion)},
      },
      "");
}

Resource ResourceFromEnvironment(const EnvLookup& env) {
  Attributes attributes;
  if (auto list = EnvValue(env, kResourceAttributesEnv)) {
    if (auto parsed = ParseResourceAttributes(*list)) {
      attributes = std::move(*parsed);
    } else {
      HandleError(parsed.error());
    }
  }
  // Applied after the list so that it overrides, and also when the list was rejected.
  if (auto name = EnvValue(env, kServiceNameEnv)) {
    SetAttribute(attributes, std::string(kServiceName), std::move(*name));
  }
  return Resource(std::move(attributes), "");
}

}  // namespace tools::tracing
