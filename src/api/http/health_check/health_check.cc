/*
 * Builds the health answer as JSON once, at construction, and writes that stored text for every
 * check, so a poll costs no formatting and consults no other part of the service.
 */
#include "src/api/http/health_check/health_check.h"

#include <nlohmann/json.hpp>

#include "tools/rest/rest_service/rest_service.h"

namespace discovery::health_check {
namespace {

constexpr std::string_view kDefaultVersion = "1.0.0";

std::string Json(const ResponseBody& body) {
  return nlohmann::ordered_json{{"version", body.version}, {"success", body.success}}.dump();
}

}  // namespace

// An empty version is replaced before the body is built, so "" gives
// {"version":"1.0.0","success":1}.
Handler::Handler(std::string_view version)
    : body_(Json({.version = std::string(version.empty() ? kDefaultVersion : version),
                  .success = 1})) {}

tools::http::Task<> Handler::Check(tools::http::Request&, tools::http::Response& response) const {
  tools::rest_service::WriteJson(response, 200, body_);
  co_return;
}

std::unique_ptr<Handler> NewHandler(std::string_view version) {
  return std::make_unique<Handler>(version);
}

}  // namespace discovery::health_check
