// The dashboard at /ui/: one page of static files (HTML, CSS, JavaScript) that the build embeds in
// the program (cmake/embed_files.cmake turns the files below static/ into a generated source), so
// the program serves them without reading a file. The page itself holds no data: it reads the
// module list, the lookup and the event stream from the API in the browser, with the visitor's
// token when access control is on.
//
//   router->GET("/ui/*file", ui::NewHandler());   // "/ui" is redirected to "/ui/" by the router
//
// Every answer carries a strong ETag (the file's SHA-256) and "Cache-Control: no-cache": the
// files keep their names from one build to the next, so a browser revalidates each use and gets
// 304 while the program is the same. The page's answers carry a Content-Security-Policy that
// allows scripts, styles and connections to this origin only.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tools/http/handler.h"

namespace discovery::ui {

// One embedded file: its path below static/ ("index.html", "app.js"), its bytes and the SHA-256
// digest of its bytes in hex.
struct EmbeddedFile {
  std::string_view path;
  std::string_view content;
  std::string_view sha256;
};

// The files below static/, as the build embedded them.
extern const std::span<const EmbeddedFile> kEmbeddedFiles;

// The policy of every answer of the handler.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Serves `files` for a route whose catch-all parameter is `param` ("file" in "/ui/*file"):
// "/" is index.html, "/<path>" the file of that path; any other name answers 404. The files'
// bytes are copied once, here, and shared by every answer.
tools::http::Handler NewHandler(std::span<const EmbeddedFile> files = kEmbeddedFiles,
                                std::string param = "file");

}  // namespace discovery::ui
