/*
 * Drives a router through its public handler and checks matching, parameters, middleware order,
 * 404 answers, redirects and refused patterns. Each test starts with a fresh fixture holding the
 * same middleware and routes. The handlers answer with their own name and parameters, so a
 * response body tells which route ran, and the two layers write to a shared trail that shows
 * whether and in what order the chain ran.
 */
#include "tools/http/router/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/testing/run_task.h"

namespace tools::http_router {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The request is taken by reference so that a test can read the route the router wrote into it.
http::Response Serve(const Router& router, http::Request& request) {
  return tools::testing::Serve(router.Handler(), request);
}

http::Request Make(std::string method, std::string path, std::string query = "") {
  http::Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.query = std::move(query);
  return request;
}

// Answers with the route that matched and its parameters.
http::Handler Named(std::string name) {
  return [name](http::Request& request, http::Response& response) -> http::Task<> {
    response.body = name;
    for (const auto& [key, value] : request.params) response.body += " " + key + "=" + value;
    co_return;
  };
}

class RouterTest : public ::testing::Test {
 protected:
  // The layers come first because a route keeps the chain that existed when it was added; a route
  // registered above them would leave no trail.
  RouterTest() {
    router_.Use([this](http::Request& request, http::Response& response,
                       const http::Handler& next) -> http::Task<> {
      trail_.push_back("outer in " + request.route);
      co_await next(request, response);
      trail_.push_back("outer out " + std::to_string(response.status));
    });
    router_.Use([this](http::Request& request, http::Response& response,
                       const http::Handler& next) -> http::Task<> {
      trail_.push_back("inner in");
      co_await next(request, response);
      trail_.push_back("inner out");
    });
    auto api = router_.Group("/api");
    api.GET("/health-check", Named("health"));
    auto v1 = api.Sub("/v1");
    v1.GET("/discovery", Named("list"));
    v1.GET("/discovery/:name", Named("lookup"));
    v1.GET("/query-filters/:entity_type/values", Named("values"));
    v1.GET("/query-filters/:entity_type/columns", Named("columns"));
    api.Sub("/module/v1").POST("/discovery", Named("register"), {.reads_body = true});
    api.Sub("/module/v1").PUT("/discovery/:name", Named("heartbeat"));
    router_.GET("/swagger/*any", Named("swagger"));
    // The "/" is kept when joined, so the pattern is "/debug/pprof/" and its last segment is
    // empty.
    router_.Group("/debug/pprof").GET("/", Named("pprof index"));
    router_.GET("/static/fixed", Named("fixed"));
    router_.GET("/static/:param", Named("param"));
  }

  Router router_;
  std::vector<std::string> trail_;
};

TEST_F(RouterTest, OnlyARouteThatDeclaresItReadsTheBody) {
  struct Case {
    std::string method, path;
    bool reads;
  };
  // Covers an escaped letter (%64 is "d"), a route without the flag, a method with no such route,
  // a path with an extra slash and an unknown path. The extra slash gives false because that
  // request matches no route directly and is redirected.
  const Case cases[] = {
      {"POST", "/api/module/v1/discovery", true},   {"POST", "/api/module/v1/%64iscovery", true},
      {"PUT", "/api/module/v1/discovery/x", false}, {"GET", "/api/module/v1/discovery", false},
      {"POST", "/api/module/v1/discovery/", false}, {"POST", "/nowhere", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(router_.ReadsBody(Make(c.method, c.path)), c.reads) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, MatchesRoutesAndDecodesTheirParameters) {
  struct Case {
    std::string method, path, body, route;
  };
  // The third case shows that %2F does not split a segment, and the swagger ones that a catch-all
  // value begins with its slash: "/swagger/a/b%41" yields "/a/bA". For "/static/fixed" the plain
  // node wins over ":param".
  const Case cases[] = {
      {"GET", "/api/health-check", "health", "/api/health-check"},
      {"GET", "/api/v1/discovery", "list", "/api/v1/discovery"},
      {"GET", "/api/v1/discovery/a%20b%2Fc", "lookup name=a b/c", "/api/v1/discovery/:name"},
      {"GET", "/api/v1/query-filters/module/values", "values entity_type=module",
       "/api/v1/query-filters/:entity_type/values"},
      {"POST", "/api/module/v1/discovery", "register", "/api/module/v1/discovery"},
      {"PUT", "/api/module/v1/discovery/x", "heartbeat name=x", "/api/module/v1/discovery/:name"},
      {"GET", "/swagger/index.html", "swagger any=/index.html", "/swagger/*any"},
      {"GET", "/swagger/", "swagger any=/", "/swagger/*any"},
      {"GET", "/swagger/a/b%41", "swagger any=/a/bA", "/swagger/*any"},
      {"GET", "/debug/pprof/", "pprof index", "/debug/pprof/"},
      {"GET", "/static/fixed", "fixed", "/static/fixed"},
      {"GET", "/static/other", "param param=other", "/static/:param"},
  };
  for (const auto& c : cases) {
    auto request = Make(c.method, c.path);
    auto response = Serve(router_, request);
    EXPECT_EQ(response.status, 200u) << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
    EXPECT_EQ(request.route, c.route) << c.path;
  }
}

TEST_F(RouterTest, RunsTheChainInOrderAroundTheHandler) {
  auto request = Make("GET", "/api/v1/discovery/x");
  Serve(router_, request);
  // The layer added first is outermost, so it is first in and last out. It already sees the
  // matched pattern on the way in.
  EXPECT_THAT(trail_, ElementsAre("outer in /api/v1/discovery/:name", "inner in", "inner out",
                                  "outer out 200"));
}

TEST_F(RouterTest, AnswersUnknownPathsAndWrongMethodsWith404AfterTheChain) {
  // These fail for different reasons: DELETE has no tree at all, "/debug/pprof/heap" stops at a
  // node whose only child is the empty segment, and "//api" starts with an empty segment that no
  // GET route begins with.
  for (auto [method, path] : {std::pair{"GET", "/nowhere"}, std::pair{"POST", "/api/v1/discovery"},
                              std::pair{"GET", "/debug/pprof/heap"}, std::pair{"GET", "//api"},
                              std::pair{"DELETE", "/api/v1/discovery"}}) {
    trail_.clear();
    auto request = Make(method, path);
    auto response = Serve(router_, request);
    EXPECT_EQ(response.status, 404u) << method << " " << path;
    EXPECT_EQ(response.body, kNotFoundBody);
    EXPECT_EQ(response.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    // The route is empty on the way in, and the outer layer sees 404 before the body is added.
    EXPECT_THAT(trail_, ElementsAre("outer in ", "inner in", "inner out", "outer out 404"));
  }
}

TEST_F(RouterTest, RedirectsATrailingSlashWithoutTheChain) {
  struct Case {
    std::string method, path, query;
    unsigned status;
    std::string location;
  };
  // Both directions are covered: "/swagger" gains a slash to reach the catch-all, and
  // "/api/v1/discovery/" loses one with its query kept.
  const Case cases[] = {
      {"GET", "/api/v1/discovery/", "", 301, "/api/v1/discovery"},
      {"GET", "/api/v1/discovery/", "limit=5", 301, "/api/v1/discovery?limit=5"},
      {"GET", "/swagger", "", 301, "/swagger/"},
      {"GET", "/debug/pprof", "", 301, "/debug/pprof/"},
      {"POST", "/api/module/v1/discovery/", "", 307, "/api/module/v1/discovery"},
  };
  for (const auto& c : cases) {
    auto request = Make(c.method, c.path, c.query);
    auto response = Serve(router_, request);
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.headers.Get("Location"), c.location) << c.path;
  }
  EXPECT_TRUE(trail_.empty());
}

TEST_F(RouterTest, RefusesClashingRoutes) {
  EXPECT_THROW(router_.GET("/api/health-check", Named("again")), Panic);
  // Clashes at the parameter node, although no route with this full pattern exists.
  EXPECT_THROW(router_.GET("/api/v1/discovery/:other/x", Named("x")), Panic);
  EXPECT_THROW(router_.GET("/swagger/*other", Named("x")), Panic);
  EXPECT_THROW(router_.GET("/files/*rest/more", Named("x")), Panic);
  EXPECT_THROW(router_.GET("relative", Named("x")), Panic);
}

}  // namespace
}  // namespace tools::http_router
