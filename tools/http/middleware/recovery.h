// The recovery layer: an exception that escapes the rest of the chain becomes an answer instead
// of a lost connection, and a report in the log; the server goes on serving.
//
// When the exception says that the client is gone (a broken pipe or a connection reset), a short
// report is written, the error is attached to the request and no answer is sent. Otherwise the
// report starts with "[Recovery] " and `handle` writes the answer.
#pragma once

#include <functional>
#include <string_view>

#include "tools/http/handler.h"

namespace tools::http_middleware {

// Receives the text of a report; each line of it may become one log record.
using ReportWriter = std::function<void(std::string_view)>;
// Answers a request whose handler aborted; `what` describes the exception.
using RecoveryHandler = std::function<void(http::Request&, http::Response&, std::string_view what)>;

http::Middleware Recovery(ReportWriter report, RecoveryHandler handle);

}  // namespace tools::http_middleware
