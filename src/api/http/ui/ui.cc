/*
 * Serves the embedded files from memory. NewHandler builds a table from request path to content
 * type, entity tag and bytes once, and the handler it returns only reads that table, so requests
 * share it without a lock. A request is looked up by its catch-all parameter and ends as 404, as
 * 304 when Matches finds the client's tag current, or with the shared bytes.
 */
#include "src/api/http/ui/ui.h"

#include <map>
#include <memory>

#include <fmt/format.h>

namespace discovery::ui {
namespace {

namespace http = tools::http;

constexpr std::string_view kIndex = "index.html";

// Goes by the text from the last dot, case included: "app.min.js" is looked up as ".js", while
// "LOGO.PNG" gets the fallback type.
std::string_view ContentTypeOf(std::string_view path) {
  static const std::map<std::string_view, std::string_view> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json; charset=utf-8"},
  };
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto found = kTypes.find(path.substr(dot));
  return found == kTypes.end() ? "application/octet-stream" : found->second;
}

struct Served {
  std::string content_type;
  std::string etag;
  std::shared_ptr<const std::string> body;
};

// Whether an If-None-Match field names `etag` (or is "*"): a list of entity tags, weak ones
// compared by their opaque part as the weak comparison wants for GET.
bool Matches(std::string_view field, std::string_view etag) {
  // For `W/"a", "b"` against `"b"`, the first round strips the prefix and compares `"a"`, and the
  // second trims the space and matches.
  while (!field.empty()) {
    auto comma = field.find(',');
    std::string_view tag = field.substr(0, comma);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
    // Needed before the next step: npos + 1 wraps to 0, so nothing would be removed and the loop
    // would not end.
    if (comma == std::string_view::npos) break;
    field.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

http::Handler NewHandler(std::span<const EmbeddedFile> files, std::string param) {
  auto served = std::make_shared<std::map<std::string, Served, std::less<>>>();
  for (const EmbeddedFile& file : files) {
    // Half of the digest is as unique as any build will need and keeps the field short.
    (*served)[fmt::format("/{}", file.path)] = Served{
        .content_type = std::string(ContentTypeOf(file.path)),
        .etag = fmt::format("\"{}\"", file.sha256.substr(0, 32)),
        .body = std::make_shared<const std::string>(file.content),
    };
  }
  // The copied entry shares the page's bytes, which stay reachable under "/index.html" too.
  if (auto index = served->find(fmt::format("/{}", kIndex)); index != served->end()) {
    (*served)["/"] = index->second;
  }
  // The captures belong to this closure and not to the coroutine's frame, so the handler must
  // outlive the tasks it returns.
  return [served = std::shared_ptr<const std::map<std::string, Served, std::less<>>>(served),
          param = std::move(param)](http::Request& request,
                                    http::Response& response) -> http::Task<> {
    response.headers.Set("Content-Security-Policy", std::string(kContentSecurityPolicy));
    response.headers.Set("X-Content-Type-Options", "nosniff");
    response.headers.Set("Referrer-Policy", "no-referrer");
    // A missing parameter becomes "", which matches no key because each starts with "/", and so
    // ends as 404.
    auto found = served->find(request.Param(param).value_or(""));
    if (found == served->end()) {
      response.status = 404;
      co_return;
    }
    const Served& file = found->second;
    // Set before the comparison, so that a 304 carries the tag and the caching rule as well.
    response.headers.Set("ETag", file.etag);
    response.headers.Set("Cache-Control", "no-cache");
    if (auto asked = request.headers.Get("If-None-Match"); asked && Matches(*asked, file.etag)) {
      response.status = 304;
      co_return;
    }
    response.headers.Set("Content-Type", file.content_type);
    response.shared_body = file.body;
  };
}

}  // namespace discovery::ui
