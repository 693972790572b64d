// The tracing layer, first in the chain: it opens the request's server span (its parent from the
// "traceparent" header, else the span of the request's scope), puts it into the request's scope
// for every later layer and handler, and ends it with the answer's status and the errors that
// handlers attached.
#pragma once

#include <string>

#include "tools/http/handler.h"
#include "tools/tracing/http_server.h"  // IWYU pragma: export

namespace tools::tracing {

http::Middleware ServerMiddleware(std::string server_name, ServerTracingOptions options = {});

}  // namespace tools::tracing
