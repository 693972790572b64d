/*
 * Supplies layers that wrap the HTTP handlers, along with the text of a log line and the answer
 * after an abort. The two middlewares are plain lambdas that either hand back the task of the rest
 * of the chain or, for a looping request, a task that is already answered. Both own their strings
 * by value, because they run long after the function that made them has returned. The token layer
 * edits the request in place, so what it changes is what each later layer sees.
 */
#include "src/api/http/middlewares/middlewares.h"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/http/via.h"
#include "tools/text/text.h"
#include "tools/rest/server_errors/server_errors.h"

namespace discovery::middlewares {
namespace {

constexpr std::string_view kRecoveryMessage = "internal server error";
// A request that carries the mark of this instance's own outbound requests: it has come back
// through a module, and would go round again.
constexpr tools::server_errors::ServiceErrorKind kLoopDetected{"loop detected", "Loop detected",
                                                               508};
constexpr std::string_view kLoopMessage = "request came back to the service that sent it";

struct ResponseRecovery {
  std::string message;
};

std::string Json(const ResponseRecovery& recovery) {
  return nlohmann::ordered_json{{"Message", recovery.message}}.dump();
}

}  // namespace

std::string Formatter(const tools::http_middleware::LogParams& params) {
  std::string line = fmt::format("incoming request | StatusCode={} | Method={} | Path={}",
                                 params.status_code, params.method, params.path);
  if (!params.error_message.empty()) line += fmt::format(" | Error={}", params.error_message);
  // The body part is added only when the log layer passed one; it comes last, after any error:
  // "... | Error=x | ResponseBody=y".
  if (!params.response_body.empty()) {
    line += fmt::format(" | ResponseBody={}", params.response_body);
  }
  return line;
}

tools::http::Middleware TokenFromQuery(std::string path, std::string param) {
  return [path = std::move(path), param = std::move(param)](
             tools::http::Request& request, tools::http::Response& response,
             const tools::http::Handler& next) -> tools::http::Task<> {
    if (request.query.empty()) return next(request, response);
    // The raw comparison settles most requests cheaply; decoding is tried only when the path holds
    // a '%'. A path with a broken escape decodes to nothing and so counts as another path.
    if (request.path != path &&
        (request.path.find('%') == std::string::npos ||
         tools::text::PercentDecode(request.path).value_or("") != path)) {
      return next(request, response);
    }
    std::string kept;
    std::optional<std::string> token;
    std::string_view rest = request.query;
    // Walks the pairs between '&' signs and rebuilds the query from those that stay. With
    // "a=1&access_token=t&&b=2", `token` becomes "t" and `kept` becomes "a=1&b=2", as empty pairs
    // are dropped too.
    while (true) {
      const size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      const size_t eq = pair.find('=');
      if (pair.substr(0, eq) == param) {
        // The first one counts; every one leaves the query.
        if (!token && eq != std::string_view::npos) {
          // A value that does not decode becomes an empty token: the parameter still leaves the
          // query, but no Authorization field is made from it.
          token = tools::text::PercentDecode(pair.substr(eq + 1)).value_or("");
        }
      } else if (!pair.empty()) {
        if (!kept.empty()) kept += '&';
        kept += pair;
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    if (!token) return next(request, response);
    request.query = std::move(kept);
    // The target repeats the query, so it has to be rebuilt as well or the token would still stand
    // in it. When nothing is left, the '?' goes too.
    request.target = request.query.empty() ? request.path : request.path + "?" + request.query;
    if (!token->empty() && !request.headers.Get("Authorization")) {
      request.headers.Set("Authorization", "Bearer " + *token);
    }
    return next(request, response);
  };
}

// `rest` is held by reference and must outlive the middleware; the two strings are moved into it.
tools::http::Middleware LoopGuard(std::string received_by, std::string passes,
                                  const tools::rest_service::Interface& rest) {
  // Not a coroutine: a request without the mark gets the rest of the chain's own task, so the
  // check adds no frame of its own.
  return [received_by = std::move(received_by), passes = std::move(passes), &rest](
             tools::http::Request& request, tools::http::Response& response,
             const tools::http::Handler& next) -> tools::http::Task<> {
    // The path is compared as sent, without decoding, and first, so the exempt path skips the look
    // at the header fields.
    if (request.path == passes || !tools::http::ViaNames(request.headers, received_by)) {
      return next(request, response);
    }
    rest.ResponseError(request, response,
                       tools::server_errors::NewServiceError(kLoopDetected,
                                                             std::string(kLoopMessage)));
    // The answer is already written, so the caller gets an empty task and `next` is never run. The
    // lambda captures nothing, so its coroutine frame needs nothing from the temporary closure,
    // which dies with this statement.
    return []() -> tools::http::Task<> { co_return; }();
  };
}

// The description of the abort is ignored on purpose of the signature's unnamed parameter: the
// client gets only the fixed message.
void Recovery(tools::http::Request&, tools::http::Response& response, std::string_view) {
  tools::rest_service::WriteJson(response, 500, Json({.message = std::string(kRecoveryMessage)}));
}

}  // namespace discovery::middlewares
