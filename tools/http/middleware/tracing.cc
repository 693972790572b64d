/*
 * Wraps the rest of the chain in a server span: the span's context replaces the request's while
 * the inner layers run, and the original is put back before a stored exception continues outward.
 */
#include "tools/http/middleware/tracing.h"

#include <exception>
#include <memory>

#include "tools/http/middleware/request_log.h"

namespace tools::http_middleware {

http::Middleware Tracing(std::string server_name, tracing::ServerTracingOptions options) {
  auto server_tracing =
      std::make_shared<const tracing::ServerTracing>(std::move(server_name), std::move(options));
  return [server_tracing](http::Request& request, http::Response& response,
                          const http::Handler& next) -> http::Task<> {
    Context original = request.context;
    auto started = server_tracing->Start(request);
    request.context = started.context;
    std::exception_ptr failure;
    try {
      co_await next(request, response);
    } catch (...) {
      failure = std::current_exception();
    }
    // Reached on both the normal and the failure path, so the span is ended before the rethrow
    // below.
    server_tracing->End(*started.span, response, ErrorsText(request));
    request.context = std::move(original);
    if (failure) std::rethrow_exception(failure);
  };
}

}  // namespace tools::http_middleware
