#include "src/api/http/docs.h"

#include <nlohmann/json.hpp>

namespace discovery::http_api {

const SwaggerInfo& DocInfo() {
  static const SwaggerInfo info{
      .version = "1.0",
      .host = "",
      .base_path = "/proxy/discovery",
      .schemes = {},
      .title = "Platform discovery service",
      .description = "Сервис для обнаружения других сервисов в ходящих в платформу",
  };
  return info;
}

std::string RenderDoc(const SwaggerInfo& info, bool bearer_everywhere) {
  auto doc = nlohmann::ordered_json::parse(kSwaggerTemplate);
  doc["info"]["title"] = info.title;
  doc["info"]["description"] = info.description;
  doc["info"]["version"] = info.version;
  doc["basePath"] = info.base_path;
  // An empty host or scheme list means "the one the document was fetched from"; the format
  // wants such members left out rather than empty.
  if (!info.host.empty()) doc["host"] = info.host;
  if (!info.schemes.empty()) doc["schemes"] = info.schemes;
  if (bearer_everywhere) {
    const auto bearer = nlohmann::ordered_json::array(
        {nlohmann::ordered_json::object({{"ApiKeyAuth", nlohmann::ordered_json::array()}})});
    for (auto& [path, operations] : doc["paths"].items()) {
      if (path == "/api/health-check") continue;
      for (auto& [method, operation] : operations.items()) operation["security"] = bearer;
    }
  }
  return doc.dump(4);
}

}  // namespace discovery::http_api
