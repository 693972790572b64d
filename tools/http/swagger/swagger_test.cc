#include "tools/http/swagger/swagger.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tools/testing/run_task.h"

namespace tools::http_swagger {
namespace {

namespace fs = std::filesystem;

http::Response Get(const http::Handler& handler, std::string name) {
  http::Request request;
  request.params = {{"any", std::move(name)}};
  return tools::testing::Serve(handler, request);
}

// Slow readers of a large script each hold the answer until it is written: it must be one
// buffer for all of them, not a copy each.
TEST(Swagger, ServesEveryFileFromOneSharedBuffer) {
  const fs::path dir = fs::temp_directory_path() / ("swagger-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "swagger-ui-bundle.js") << "bundle();";
  auto handler = NewHandler({.document = R"({"swagger":"2.0"})", .ui_dir = dir});
  fs::remove_all(dir);

  for (const char* name : {"/swagger-ui-bundle.js", "/doc.json", "/index.html"}) {
    http::Response first = Get(handler, name);
    http::Response second = Get(handler, name);
    ASSERT_NE(first.shared_body, nullptr) << name;
    EXPECT_EQ(first.shared_body, second.shared_body) << name;
    EXPECT_TRUE(first.body.empty()) << name;
  }
  EXPECT_EQ(Get(handler, "/swagger-ui-bundle.js").Body(), "bundle();");
  EXPECT_EQ(Get(handler, "/swagger-ui-bundle.js").headers.Get("Content-Type"),
            "application/javascript");
  EXPECT_EQ(Get(handler, "/doc.json").Body(), R"({"swagger":"2.0"})");
  EXPECT_EQ(Get(handler, "/other.js").status, 404u);
}

}  // namespace
}  // namespace tools::http_swagger
