/*
 * Wraps the rest of the chain in a server span and restores the request's context afterwards.
 */
#include "tools/tracing/http_middleware.h"

#include <exception>
#include <memory>

#include "tools/http/middleware/request_log.h"

namespace tools::tracing {

http::Middleware ServerMiddleware(std::string server_name, ServerTracingOptions options) {
  auto server_tracing =
      std::make_shared<const ServerTracing>(std::move(server_name), std::move(options));
  // The task reads the captured pointer after the await, so the middleware object must outlive the
  // task.
  return [server_tracing](http::Request& request, http::Response& response,
                          const http::Handler& next) -> http::Task<> {
    Context original = request.context;
    auto started = server_tracing->Start(request);
    request.context = started.context;
    std::exception_ptr failure;
    try {
      co_await next(request, response);
    } catch (...) {
      // Held back so that the span is ended and the context restored before the caller sees the
      // failure.
      failure = std::current_exception();
    }
    server_tracing->End(*started.span, response, http_middleware::ErrorsText(request));
    request.context = std::move(original);
    if (failure) std::rethrow_exception(failure);
  };
}

}  // namespace tools::tracing
