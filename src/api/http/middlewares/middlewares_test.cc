// The event stream's token in the query: taken out of the request before any layer sees it.
#include "src/api/http/middlewares/middlewares.h"

#include <gtest/gtest.h>

#include "tools/testing/run_task.h"

namespace discovery::middlewares {
namespace {

namespace http = tools::http;

constexpr std::string_view kPath = "/api/v1/discovery/events";

// Runs each case through a chain of the middleware and a handler that records what it receives, so
// the checks cover what later layers see as well as the request itself.
TEST(TokenFromQuery, MovesTheTokenOfItsPathIntoTheAuthorizationField) {
  struct Case {
    std::string name;
    std::string path;
    std::string query;
    std::string authorization;  // as sent; empty: none
    std::string want_query;
    std::string want_authorization;
  };
  // In "a%2Bb%3D%3D" the escapes decode to "a+b==", while the bare plus of "a+b" is kept rather
  // than read as a blank. "%zz" cannot be decoded, so the parameter disappears and no field is
  // set.
  const Case cases[] = {
      {"alone", std::string(kPath), "access_token=abc", "", "", "Bearer abc"},
      {"among others", std::string(kPath), "lastEventId=7&access_token=a%2Bb%3D%3D&x=1", "",
       "lastEventId=7&x=1", "Bearer a+b=="},
      {"a plus stays a plus", std::string(kPath), "access_token=a+b", "", "", "Bearer a+b"},
      {"the field wins", std::string(kPath), "access_token=abc", "Bearer field", "",
       "Bearer field"},
      {"every copy leaves", std::string(kPath), "access_token=one&access_token=two", "", "",
       "Bearer one"},
      {"empty value", std::string(kPath), "access_token=&lastEventId=1", "", "lastEventId=1", ""},
      {"bad escape is no token", std::string(kPath), "access_token=%zz", "", "", ""},
      {"no token", std::string(kPath), "lastEventId=3", "", "lastEventId=3", ""},
      {"escaped path", "/api/v1/discovery/%65vents", "access_token=abc", "", "", "Bearer abc"},
      {"other path", "/api/v1/discovery", "access_token=abc", "", "access_token=abc", ""},
  };
  for (const Case& c : cases) {
    http::Request request;
    request.method = "GET";
    request.path = c.path;
    request.query = c.query;
    // The target starts out with the token in it, so a middleware that cleaned only the query
    // would fail the target check below.
    request.target = c.path + "?" + c.query;
    if (!c.authorization.empty()) request.headers.Set("Authorization", c.authorization);
    std::string seen_target;
    std::string seen_authorization;
    http::Handler handler = [&](http::Request& r, http::Response&) -> http::Task<> {
      seen_target = r.target;
      // A missing field is recorded as "", which is why an empty `want_authorization` stands for
      // no token passed on.
      seen_authorization = std::string(r.headers.Get("Authorization").value_or(""));
      co_return;
    };
    http::Handler chain =
        http::Chain({TokenFromQuery(std::string(kPath), "access_token")}, handler);
    tools::testing::Serve(chain, request);
    EXPECT_EQ(request.query, c.want_query) << c.name;
    // An emptied query must take its '?' along: "/api/v1/discovery/events?access_token=abc"
    // arrives as "/api/v1/discovery/events".
    EXPECT_EQ(seen_target, c.want_query.empty() ? c.path : c.path + "?" + c.want_query)
        << c.name;
    EXPECT_EQ(seen_authorization, c.want_authorization) << c.name;
  }
}

}  // namespace
}  // namespace discovery::middlewares
