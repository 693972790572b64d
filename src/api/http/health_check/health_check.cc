#include "src/api/http/health_check/health_check.h"

#include <nlohmann/json.hpp>

#include "tools/rest/rest_service/rest_service.h"
#include "tools/version/version.h"

namespace discovery::health_check {
namespace {

std::string Json(const ResponseBody& body) {
  return nlohmann::ordered_json{{"version", body.version}, {"success", body.success}}.dump();
}

}  // namespace

Handler::Handler()
    : body_(Json({.version = std::string(tools::version::OrDefault()), .success = 1})) {}

tools::http::Task<> Handler::Check(tools::http::Request&, tools::http::Response& response) const {
  tools::rest_service::WriteJson(response, 200, body_);
  co_return;
}

std::unique_ptr<Handler> NewHandler() { return std::make_unique<Handler>(); }

}  // namespace discovery::health_check
