// Runs a coroutine to its end on an io_context of its own, for tests of handlers and middleware
// that need no sockets. An exception that escapes the coroutine is rethrown.
#pragma once

#include "tools/http/handler.h"

namespace tools::testing {

void RunTask(http::Task<> task);

// Runs `handler` on `request` and returns its response.
http::Response Serve(const http::Handler& handler, http::Request& request);

}  // namespace tools::testing
