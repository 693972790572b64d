// GET /api/health-check: answers while the service runs, with its version; it looks at nothing
// else, so it stays cheap enough for any poller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/http/handler.h"

namespace discovery::health_check {

struct ResponseBody {
  std::string version;
  int64_t success = 0;
};

class Handler {
 public:
  // `version`: the program's version; empty: "1.0.0".
  explicit Handler(std::string_view version);
  // 200 with {"version": <the version>, "success": 1}.
  tools::http::Task<> Check(tools::http::Request& request, tools::http::Response& response) const;

 private:
  std::string body_;  // the version never changes once the process runs
};

std::unique_ptr<Handler> NewHandler(std::string_view version);

}  // namespace discovery::health_check
