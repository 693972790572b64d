#include "src/api/http/middlewares/middlewares.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace discovery::middlewares {
namespace {

constexpr std::string_view kRecoveryMessage = "internal server error";

struct ResponseRecovery {
  std::string message;
};

std::string Json(const ResponseRecovery& recovery) {
  return nlohmann::ordered_json{{"Message", recovery.message}}.dump();
}

}  // namespace

std::string Formatter(const tools::http_middleware::LogParams& params) {
  std::string line = fmt::format("incoming request | StatusCode={} | Method={} | Path={}",
                                 params.status_code, params.method, params.path);
  if (!params.error_message.empty()) line += fmt::format(" | Error={}", params.error_message);
  if (!params.response_body.empty()) {
    line += fmt::format(" | ResponseBody={}", params.response_body);
  }
  return line;
}

void Recovery(tools::http::Request&, tools::http::Response& response, std::string_view) {
  response.status = 500;
  response.headers.Set("Content-Type", "application/json; charset=utf-8");
  response.body = Json({.message = std::string(kRecoveryMessage)});
}

}  // namespace discovery::middlewares
