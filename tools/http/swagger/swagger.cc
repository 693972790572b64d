/*
 * Serves the document, the page and the UI files from memory. NewHandler gathers them all into one
 * constant Served, and a request only looks up its name there and shares the buffer it finds, so
 * requests need no lock and later changes on disk go unseen. FindUiDir is a separate step that
 * finds a folder suitable for Options::ui_dir.
 */
#include "tools/http/swagger/swagger.h"

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace tools::http_swagger {
namespace {

// The names start with a slash because the catch-all value is matched with its leading slash;
// ReadUiFiles builds its keys the same way.
constexpr std::string_view kDocName = "/doc.json";
constexpr std::string_view kPageName = "/index.html";
constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kAssetsBelow = "third_party_assets/node_modules/swagger-ui-dist";

// The page loads the UI from the files next to it and points it at the document; it asks no
// online validator about the document.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <title>{}</title>
  <link rel="stylesheet" type="text/css" href="./swagger-ui.css">
  <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32">
  <link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16">
  <style>html {{ box-sizing: border-box; overflow-y: scroll; }} body {{ margin: 0; }}</style>
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
  <script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
  <script>
    window.onload = function () {{
      window.ui = SwaggerUIBundle({{
        url: "doc.json",
        dom_id: "#swagger-ui",
        validatorUrl: null,
        deepLinking: true,
        presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
        plugins: [SwaggerUIBundle.plugins.DownloadUrl],
        layout: "StandaloneLayout"
      }});
    }};
  </script>
</body>
</html>
)";

// Chosen by the last extension alone, compared with letter case, so ".JS" would get the general
// binary type. The views returned point at literals and stay valid.
std::string_view ContentType(const std::filesystem::path& file) {
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".js", "application/javascript"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".html", "text/html; charset=utf-8"},
      {".json", kJson},
      {".map", kJson},
  };
  auto it = kTypes.find(file.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Read once and shared, never copied, by every answer that serves it: slow readers of a large
// script hold a reference, not a copy.
struct File {
  std::string content_type;
  std::shared_ptr<const std::string> content;
};

// The UI files that the page and the UI load; the package's own index page and initializer are
// replaced by the page above.
constexpr std::string_view kUiFiles[] = {
    "swagger-ui.css",
    "swagger-ui-bundle.js",
    "swagger-ui-standalone-preset.js",
    "favicon-16x16.png",
    "favicon-32x32.png",
    "oauth2-redirect.html",
    "oauth2-redirect.js",
    "index.css",
};

// Only the names in kUiFiles are opened, so a request's name is never used as a path. The keys
// look like "/swagger-ui.css".
std::map<std::string, File, std::less<>> ReadUiFiles(const std::filesystem::path& dir) {
  std::map<std::string, File, std::less<>> files;
  if (dir.empty()) return files;
  for (std::string_view name : kUiFiles) {
    std::ifstream in(dir / name, std::ios::binary);
    // A file that cannot be opened is left out, and its name then answers 404; the document and
    // the page work without any UI files.
    if (!in) continue;
    std::ostringstream content;
    // An empty file sets the failbit of `content`, but str() still gives the empty string, so it
    // is served as an empty body.
    content << in.rdbuf();
    files.emplace(fmt::format("/{}", name),
                  File{std::string(ContentType(dir / name)),
                       std::make_shared<const std::string>(std::move(content).str())});
  }
  return files;
}

}  // namespace

http::Handler NewHandler(Options options, std::string param) {
  struct Served {
    File document;
    File page;
    std::map<std::string, File, std::less<>> files;
    std::string param;
  };
  // Formatting kPage puts the title in its only {} and turns the doubled braces of its style and
  // script into single ones; a new brace in the page must be doubled too.
  auto served = std::make_shared<const Served>(Served{
      .document = {std::string(kJson),
                   std::make_shared<const std::string>(std::move(options.document))},
      .page = {std::string(kHtml),
               std::make_shared<const std::string>(fmt::format(kPage, options.page_title))},
      .files = ReadUiFiles(options.ui_dir),
      .param = std::move(param),
  });
  // The capture lives in the closure and not in the coroutine's frame, so the handler has to
  // outlive a task it has started.
  return [served](http::Request& request, http::Response& response) -> http::Task<> {
    // A route without this parameter gives an empty name, which matches no entry and ends in the
    // 404 below.
    std::string_view name = request.Param(served->param).value_or("");
    const File* file = nullptr;
    if (name == kDocName) {
      file = &served->document;
    } else if (name == kPageName) {
      file = &served->page;
    } else if (auto found = served->files.find(name); found != served->files.end()) {
      file = &found->second;
    }
    if (file == nullptr) {
      response.status = 404;
      co_return;
    }
    response.headers.Set("Content-Type", file->content_type);
    // Adds a reference to the buffer, so an answer still being written keeps it alive even when
    // the handler is gone.
    response.shared_body = file->content;
  };
}

std::filesystem::path FindUiDir(const std::filesystem::path& fallback) {
  std::error_code ec;
  // The link gives the program's own path whatever the working directory is. If it cannot be read,
  // only `fallback` is tried.
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // For a program /a/bin/x this tries /a/bin, then /a, then /, and the nearest match wins.
    for (auto dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      auto candidate = dir / kAssetsBelow;
      if (std::filesystem::is_directory(candidate, ec)) return candidate;
      // The parent of the root is the root itself, so the loop would never end without this.
      if (dir == dir.root_path()) break;
    }
  }
  if (!fallback.empty()) {
    auto candidate = fallback / kAssetsBelow;
    if (std::filesystem::is_directory(candidate, ec)) return candidate;
  }
  return {};
}

}  // namespace tools::http_swagger
