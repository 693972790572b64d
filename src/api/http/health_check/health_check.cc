#include "src/api/http/health_check/health_check.h"

#include <nlohmann/json.hpp>

#include "tools/version/version.h"

namespace discovery::health_check {
namespace {

constexpr std::string_view kJson = "application/json; charset=utf-8";

std::string Json(const ResponseBody& body) {
  return nlohmann::ordered_json{{"version", body.version}, {"success", body.success}}.dump();
}

}  // namespace

Handler::Handler()
    : body_(Json({.version = std::string(tools::version::OrDefault()), .success = 1})) {}

tools::http::Task<> Handler::Check(tools::http::Request&, tools::http::Response& response) const {
  response.headers.Set("Content-Type", std::string(kJson));
  response.body = body_;
  co_return;
}

std::unique_ptr<Handler> NewHandler() { return std::make_unique<Handler>(); }

}  // namespace discovery::health_check
