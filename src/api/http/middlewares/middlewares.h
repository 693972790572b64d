// The service's own parts of the request log and the recovery layer: the text of the log line
// and the answer to a request whose handler aborted.
#pragma once

#include <string>
#include <string_view>

#include "tools/http/handler.h"
#include "tools/http/middleware/request_log.h"
#include "tools/rest/rest_service/rest_service.h"

namespace discovery::middlewares {

// "incoming request | StatusCode=200 | Method=GET | Path=/api/v1/discovery?limit=5", then
// " | Error=<errors>" when handlers attached errors.
std::string Formatter(const tools::http_middleware::LogParams& params);

// Answers a request that carries `received_by` in a Via entry (one that this instance sent, come
// back through a module) with the error answer of "loop detected" (508) through `rest`, and runs
// no more of the chain: the handler never probes for it. A request for `passes` goes on whatever
// it carries: the service's health check sends nothing on, and the lookup of the service's own
// record probes it with the mark. Any other request goes on unchanged, at the cost of a look at
// its field names.
tools::http::Middleware LoopGuard(std::string received_by, std::string passes,
                                  const tools::rest_service::Interface& rest);

// For a request of `path` ("/api/v1/discovery/events", compared decoded): takes the query
// parameter `param` ("access_token") out of the request's query and target and, when the
// request has no Authorization field, puts its value there as "Bearer <value>". Browsers open an
// event stream without fields of the page's choosing, so this path alone accepts its token in
// the query. Outermost in the chain, so that no later layer (the span's target, the request
// log, the access guard) sees the token anywhere but in the field. The path decides, not the
// matched route: where no route serves it (a build without the stream, whose lookup route takes
// "events" for a module's name) the token still stays out of the log. The value is
// percent-decoded with "+" kept as it is (a token never holds a blank, and base64 tokens hold
// "+"). Requests for other paths pass unchanged, with the parameter where it was.
tools::http::Middleware TokenFromQuery(std::string path, std::string param);

// 500 with {"Message":"internal server error"}.
void Recovery(tools::http::Request& request, tools::http::Response& response,
              std::string_view what);

}  // namespace discovery::middlewares
