/*
 * Keeps one tree per HTTP method, whose edges are pattern segments, and finds a route by walking a
 * request's segments down it. Registration checks a pattern, adds the nodes it needs and stores
 * the handler already wrapped in the middleware known at that time. Serving writes the route and
 * parameters into the request before the handler runs, and falls back to a slash redirect and then
 * to the not-found chain. Matching only reads the trees, so routes and middleware have to be in
 * place before serving begins.
 */
#include "tools/http/router/router.h"

#include "tools/text/text.h"

#include <fmt/format.h>

#include "tools/errors/errors.h"

namespace tools::http_router {

// One position in a pattern. Plain, parameter and catch-all children can exist side by side, so
// "/static/fixed" and "/static/:param" share the node for "static". The two names describe the
// child nodes beside them, not this node.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Node> catch_all;
  std::string catch_all_name;
  http::Handler handler;  // the route's whole chain; empty where no route ends
  std::string pattern;
  bool reads_body = false;
};

namespace {

constexpr std::string_view kLocation = "Location";

// Strips slashes from the end of the prefix and adds one only if the relative part lacks it:
// "/api/" and "v1" give "/api/v1". A trailing slash survives, as "/debug/pprof" and "/" give
// "/debug/pprof/".
std::string JoinPaths(std::string_view prefix, std::string_view relative) {
  if (relative.empty()) return std::string(prefix);
  std::string joined(prefix);
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  if (!relative.starts_with('/')) joined.push_back('/');
  joined.append(relative);
  return joined;
}

// The segments of a path after its leading "/": "/" has one empty segment, "/a/" two ("a", "").
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// A request path split into segments, decoded where it holds escapes.
struct SplitPath {
  explicit SplitPath(std::string_view path) : raw(Segments(path)) {
    if (path.find('%') == std::string_view::npos) return;
    decoded.resize(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Decoding comes after splitting, so an escaped slash stays inside its segment: "a%20b%2Fc"
      // is the single value "a b/c". A segment that cannot be decoded is kept as it came.
      decoded[i] = text::PercentDecode(raw[i]).value_or(std::string(raw[i]));
    }
  }
  std::string_view At(std::size_t i) const { return decoded.empty() ? raw[i] : decoded[i]; }
  // The rest of the path from segment `i` on, with its leading "/", decoded.
  std::string Rest(std::size_t i) const {
    std::string rest;
    for (std::size_t k = i; k < raw.size(); ++k) {
      rest.push_back('/');
      rest.append(At(k));
    }
    return rest;
  }

  std::vector<std::string_view> raw;
  std::vector<std::string> decoded;
};

using Params = std::vector<std::pair<std::string, std::string>>;

// Depth-first search with backtracking: the plain child is tried first, then the parameter, then
// the catch-all. With "/a/b" and "/:x/c" registered, "/a/c" enters "a", fails there and still
// matches through ":x". On success params holds only the values on the path that matched.
const Router::Node* Match(const Router::Node& node, const SplitPath& path, std::size_t i,
                          Params& params) {
  if (i == path.raw.size()) return node.handler ? &node : nullptr;
  std::string_view segment = path.At(i);
  if (auto child = node.children.find(segment); child != node.children.end()) {
    if (auto* found = Match(*child->second, path, i + 1, params)) return found;
  }
  if (node.param && !segment.empty()) {
    params.emplace_back(node.param_name, std::string(segment));
    if (auto* found = Match(*node.param, path, i + 1, params)) return found;
    // The failed inner call has already removed what it added, so the last entry is the one pushed
    // here.
    params.pop_back();
  }
  if (node.catch_all) {
    params.emplace_back(node.catch_all_name, path.Rest(i));
    return node.catch_all.get();
  }
  return nullptr;
}

http::Task<> Nothing() { co_return; }

}  // namespace

http_router::Group Group::Sub(std::string_view prefix) const {
  return http_router::Group(router_, JoinPaths(prefix_, prefix));
}
void Group::Handle(std::string_view method, std::string_view path, http::Handler handler,
                   RouteOptions options) const {
  router_->Handle(method, JoinPaths(prefix_, path), std::move(handler), options);
}
void Group::GET(std::string_view path, http::Handler handler, RouteOptions options) const {
  Handle("GET", path, std::move(handler), options);
}
void Group::POST(std::string_view path, http::Handler handler, RouteOptions options) const {
  Handle("POST", path, std::move(handler), options);
}
void Group::PUT(std::string_view path, http::Handler handler, RouteOptions options) const {
  Handle("PUT", path, std::move(handler), options);
}
void Group::DELETE(std::string_view path, http::Handler handler, RouteOptions options) const {
  Handle("DELETE", path, std::move(handler), options);
}

Router::Router() { Use({}); }
Router::~Router() = default;

void Router::Use(http::Middleware middleware) {
  // An empty middleware adds nothing but still builds not_found_, which is how the constructor
  // makes it callable before any layer is added.
  if (middleware) middlewares_.push_back(std::move(middleware));
  // A path that no route serves passes the chain with 404 already set; the text follows unless
  // a layer answered by itself.
  not_found_ = [chain = http::Chain(middlewares_, [](http::Request&, http::Response&) {
                  return Nothing();
                })](http::Request& request, http::Response& response) -> http::Task<> {
    response.status = 404;
    co_await chain(request, response);
    if (response.status == 404 && response.Body().empty() && !response.abandon) {
      response.headers.Set("Content-Type", "text/plain; charset=utf-8");
      response.body = kNotFoundBody;
    }
  };
}

http_router::Group Router::Group(std::string_view prefix) {
  return http_router::Group(this, JoinPaths("", prefix));
}

void Router::Handle(std::string_view method, std::string_view path, http::Handler handler,
                    RouteOptions options) {
  if (!path.starts_with('/'))
    throw Panic(fmt::format("path must begin with '/' in path '{}'", path));
  if (!handler) throw Panic(fmt::format("no handler for {} {}", method, path));
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  auto segments = Segments(path);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string_view segment = segments[i];
    if (segment.starts_with(':')) {
      std::string_view name = segment.substr(1);
      if (name.empty()) throw Panic(fmt::format("parameter without a name in path '{}'", path));
      // A position holds a single parameter node, so routes through it must agree on the name:
      // "/discovery/:name" next to "/discovery/:other/x" is refused.
      if (node->param && node->param_name != name) {
        throw Panic(fmt::format("':{}' in path '{}' conflicts with existing parameter ':{}'", name,
                                path, node->param_name));
      }
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      }
      node = node->param.get();
    } else if (segment.starts_with('*')) {
      std::string_view name = segment.substr(1);
      if (name.empty() || i + 1 != segments.size()) {
        throw Panic(fmt::format("catch-all must be named and last in path '{}'", path));
      }
      if (node->catch_all) {
        throw Panic(fmt::format("catch-all in path '{}' conflicts with an existing one", path));
      }
      node->catch_all = std::make_unique<Node>();
      node->catch_all_name = name;
      node = node->catch_all.get();
    } else {
      auto& child = node->children[std::string(segment)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  if (node->handler) {
    throw Panic(fmt::format("handlers are already registered for {} '{}'", method, path));
  }
  node->handler = http::Chain(middlewares_, std::move(handler));
  node->pattern = path;
  node->reads_body = options.reads_body;
}

http::Task<> Router::Serve(http::Request& request, http::Response& response) const {
  auto tree = trees_.find(request.method);
  if (tree != trees_.end()) {
    SplitPath path(request.path);
    Params params;
    if (const Node* found = Match(*tree->second, path, 0, params)) {
      // Set before the handler is called, since the middleware is part of it. The parameters are
      // owned strings, because the split path and its views are gone once this function returns
      // the task.
      request.route = found->pattern;
      request.params = std::move(params);
      return found->handler(request, response);
    }
    // Looks for the same path with its final slash added or removed. "/" is left out because
    // dropping its slash gives an empty path, which splits into the same single empty segment.
    if (request.method != "CONNECT" && request.path != "/") {
      std::string other = request.path;
      if (other.ends_with('/')) {
        other.pop_back();
      } else {
        other.push_back('/');
      }
      Params ignored;
      if (Match(*tree->second, SplitPath(other), 0, ignored)) {
        if (!request.query.empty()) other.append("?").append(request.query);
        // 307 makes the client repeat the method and body, which 301 does not guarantee.
        response.status = request.method == "GET" ? 301 : 307;
        response.headers.Set(std::string(kLocation), std::move(other));
        return Nothing();
      }
    }
  }
  request.route.clear();
  request.params.clear();
  return not_found_(request, response);
}

bool Router::ReadsBody(const http::Request& request) const {
  auto tree = trees_.find(request.method);
  if (tree == trees_.end()) return false;
  Params params;
  // The same match as in Serve, so both agree on the route. A path that would only be redirected
  // counts as no match.
  const Node* found = Match(*tree->second, SplitPath(request.path), 0, params);
  return found != nullptr && found->reads_body;
}

std::function<bool(const http::Request&)> Router::BodyFilter() const {
  return [this](const http::Request& request) { return ReadsBody(request); };
}

http::Handler Router::Handler() const {
  return
      [this](http::Request& request, http::Response& response) { return Serve(request, response); };
}

}  // namespace tools::http_router
