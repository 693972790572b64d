#include "tools/http/handler.h"

#include <utility>

namespace tools::http {

Handler Chain(const std::vector<Middleware>& middlewares, Handler last) {
  Handler chain = std::move(last);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    // The wrapped chain lives in this closure, which the returned handler owns, so the reference
    // handed to the middleware outlives the call.
    chain = [middleware = *it, next = std::move(chain)](Request& request, Response& response) {
      return middleware(request, response, next);
    };
  }
  return chain;
}

}  // namespace tools::http
