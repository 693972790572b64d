// GET /api/health-check: answers while the service runs, with its version; it looks at nothing
// else, so it stays cheap enough for any poller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/http/handler.h"

namespace discovery::health_check {

struct ResponseBody {
  std::string version;
  int64_t success = 0;
};

class Handler {
 public:
  Handler();
  // 200 with {"version": <program version or "1.0.0">, "success": 1}.
  tools::http::Task<> Check(tools::http::Request& request, tools::http::Response& response) const;

 private:
  std::string body_;  // the version never changes once the process runs
};

std::unique_ptr<Handler> NewHandler();

}  // namespace discovery::health_check
