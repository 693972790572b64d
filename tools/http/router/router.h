// Routes requests by method and path to handlers, through one middleware chain.
//
// Patterns are made of "/"-separated segments: plain text, ":name" (one non-empty segment,
// percent-decoded, available as Request::Param("name")) or a final "*name" (the rest of the path
// from its leading "/" on). Plain segments win over parameters. Before the chain runs, the
// request's `route` holds the pattern that matched (empty when none did), so middleware can name
// spans and label metrics by it.
//
// A path that matches no route of its method runs the chain around an answer of 404 and the
// plain text "404 page not found" (written after the chain, unless a layer answered otherwise).
// A path that differs from a route of its method only by a trailing slash is redirected at once,
// without the chain: 301 for GET, 307 for other methods.
//
// Only a route that declares it ({.reads_body = true}) gets the request body: the server asks
// ReadsBody once the header block is complete and drops every other body as it arrives, so a
// request to a route that reads none, or to no route, never holds one.
//
//   http_router::Router router;
//   router.Use(tracing);                       // middleware first, then routes
//   auto api = router.Group("/api/v1");
//   api.GET("/discovery/:name", handler);
//   api.POST("/discovery", registration, {.reads_body = true});
//   server = http_server::NewServer(router.Handler(), {.keeps_body = router.BodyFilter(), ...});
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/http/handler.h"

namespace tools::http_router {

inline constexpr std::string_view kNotFoundBody = "404 page not found";

class Router;

struct RouteOptions {
  // The handler reads the request body.
  bool reads_body = false;
};

// Routes that share a path prefix.
class Group {
 public:
  http_router::Group Sub(std::string_view prefix) const;
  void Handle(std::string_view method, std::string_view path, http::Handler handler,
              RouteOptions options = {}) const;
  void GET(std::string_view path, http::Handler handler, RouteOptions options = {}) const;
  void POST(std::string_view path, http::Handler handler, RouteOptions options = {}) const;
  void PUT(std::string_view path, http::Handler handler, RouteOptions options = {}) const;
  void DELETE(std::string_view path, http::Handler handler, RouteOptions options = {}) const;

 private:
  friend class Router;
  Group(Router* router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  Router* router_;
  std::string prefix_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Appends a middleware to the chain. Routes added before keep the chain they were added with.
  void Use(http::Middleware middleware);

  http_router::Group Group(std::string_view prefix);
  // Adds a route; a second handler for the same method and pattern, or a pattern that clashes
  // with an existing one, is a programming error (Panic).
  void Handle(std::string_view method, std::string_view path, http::Handler handler,
              RouteOptions options = {});
  void GET(std::string_view path, http::Handler handler, RouteOptions options = {}) {
    Handle("GET", path, std::move(handler), options);
  }
  void POST(std::string_view path, http::Handler handler, RouteOptions options = {}) {
    Handle("POST", path, std::move(handler), options);
  }
  void PUT(std::string_view path, http::Handler handler, RouteOptions options = {}) {
    Handle("PUT", path, std::move(handler), options);
  }
  void DELETE(std::string_view path, http::Handler handler, RouteOptions options = {}) {
    Handle("DELETE", path, std::move(handler), options);
  }

  // Serves one request. The router must not change while it serves.
  http::Task<> Serve(http::Request& request, http::Response& response) const;
  // Serve as a handler for the server; the router must outlive it.
  http::Handler Handler() const;

  // Whether the route that the request's method and path match reads the body; false when no
  // route matches.
  bool ReadsBody(const http::Request& request) const;
  // ReadsBody for the server's keeps_body; the router must outlive it.
  std::function<bool(const http::Request&)> BodyFilter() const;

  struct Node;

 private:
  std::vector<http::Middleware> middlewares_;
  http::Handler not_found_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;  // by method
};

}  // namespace tools::http_router
