// Serves an API document and the Swagger UI browser page for it, under a catch-all route such as
// "/swagger/*any": "doc.json" is the document, "index.html" the page, and the UI's own scripts,
// style sheets and icons are the files of the swagger-ui-dist package's folder. Any other name
// answers 404.
#pragma once

#include <filesystem>
#include <string>

#include "tools/http/handler.h"

namespace tools::http_swagger {

struct Options {
  std::string document;          // the Swagger 2.0 JSON text
  std::filesystem::path ui_dir;  // the swagger-ui-dist folder; empty or missing: no UI files
  std::string page_title = "Swagger UI";
};

// The handler for a route whose catch-all parameter is named `param` ("any" in "/swagger/*any").
// The UI files are read once, here.
http::Handler NewHandler(Options options, std::string param = "any");

// The swagger-ui-dist folder: the first of <dir>/third_party_assets/node_modules/swagger-ui-dist
// for the folders that hold the running program and their parents, then below `fallback`.
// Empty when none exists.
std::filesystem::path FindUiDir(const std::filesystem::path& fallback);

}  // namespace tools::http_swagger
