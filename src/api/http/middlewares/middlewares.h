// The service's own parts of the request log and the recovery layer: the text of the log line
// and the answer to a request whose handler aborted.
#pragma once

#include <string>
#include <string_view>

#include "tools/http/middleware/request_log.h"

namespace discovery::middlewares {

// "incoming request | StatusCode=200 | Method=GET | Path=/api/v1/discovery?limit=5", then
// " | Error=<errors>" when handlers attached errors.
std::string Formatter(const tools::http_middleware::LogParams& params);

// 500 with {"Message":"internal server error"}.
void Recovery(tools::http::Request& request, tools::http::Response& response,
              std::string_view what);

}  // namespace discovery::middlewares
