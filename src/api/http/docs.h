// The API document served at /swagger/doc.json: the Swagger 2.0 template of docs/swagger
// (compiled into the program) with the information block filled in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace discovery::http_api {

struct SwaggerInfo {
  std::string version;
  std::string host;
  std::string base_path;
  std::vector<std::string> schemes;
  std::string title;
  std::string description;
};

// The information block of this service's document.
const SwaggerInfo& DocInfo();

// docs/swagger/template.json.
extern const std::string_view kSwaggerTemplate;

// The template with `info` filled in, as JSON text. With `bearer_everywhere` (access control on)
// every operation but the health check declares the bearer scheme, which the template attaches
// to the module list and the query filters only.
std::string RenderDoc(const SwaggerInfo& info, bool bearer_everywhere = false);

}  // namespace discovery::http_api
