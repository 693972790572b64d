#include "tools/http/middleware/request_log.h"

#include <memory>
#include <unordered_set>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "tools/text/text.h"

namespace tools::http_middleware {
namespace {

std::string DefaultFormat(const LogParams& p) {
  return fmt::format("{{{} {} {} {} {} {} {} {} {}}}", p.time_stamp, p.status_code,
                     p.latency.count(), p.client_ip, p.method, p.path, p.error_message, p.body_size,
                     p.response_body);
}

// Lets the skip set be searched with a view of the path.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const {
    return std::hash<std::string_view>{}(path);
  }
};

}  // namespace

std::string ErrorsText(const http::Request& request) {
  std::string text;
  for (std::size_t i = 0; i < request.errors.size(); ++i) {
    fmt::format_to(std::back_inserter(text), "Error #{:02d}: {}\n", i + 1,
                   request.errors[i].Text());
  }
  return text;
}

std::string ClientIp(const http::Request& request) {
  std::string_view address = request.remote_address;
  auto colon = address.rfind(':');
  if (colon != std::string_view::npos) address = address.substr(0, colon);
  if (address.starts_with('[') && address.ends_with(']')) {
    address = address.substr(1, address.size() - 2);
  }
  return std::string(address);
}

http::Middleware LogMiddleware(LoggerConfig config) {
  struct Shared {
    std::shared_ptr<const logging::CtxLogger> fallback;
    const logging::CtxLogger* logger;
    LogFormatter formatter;
    std::unordered_set<std::string, PathHash, std::equal_to<>> skip;
    bool with_response;
  };
  auto shared = std::make_shared<Shared>();
  // The process's default logger when no logger was given.
  if (config.logger == nullptr) shared->fallback = logging::DefaultLogger();
  shared->logger = config.logger != nullptr ? config.logger : shared->fallback.get();
  shared->formatter = config.formatter ? std::move(config.formatter) : DefaultFormat;
  shared->skip.insert(config.skip_paths.begin(), config.skip_paths.end());
  shared->with_response = config.with_response;

  return [shared](http::Request& request, http::Response& response,
                  const http::Handler& next) -> http::Task<> {
    const auto start = std::chrono::steady_clock::now();
    // The path as the handlers' routes see it, decoded: "/api/health%2Dcheck" is the health
    // check, and is skipped as such. The query stays as it came.
    std::string decoded;
    std::string_view path_only = request.path;
    if (path_only.find('%') != std::string_view::npos) {
      decoded = text::PercentDecode(path_only).value_or(request.path);
      path_only = decoded;
    }
    const bool skipped = shared->skip.contains(path_only);
    std::string path;
    if (!skipped) {
      path.reserve(path_only.size() + 1 + request.query.size());
      path.append(path_only);
      if (!request.query.empty()) path.append("?").append(request.query);
    }

    co_await next(request, response);
    if (skipped) co_return;
    // A streamed answer is logged once its stream has ended, with the bytes it wrote; an answer
    // completed later once it is complete, in the scope the chain ran in (its trace).
    auto log = [shared, &request, start, path = std::move(path), scope = request.context](
                   unsigned status, int64_t body_size, std::string_view body) mutable {
      LogParams params{
          .request = &request,
          .time_stamp = std::chrono::system_clock::now(),
          .status_code = status,
          .latency = std::chrono::steady_clock::now() - start,
          .client_ip = ClientIp(request),
          .method = request.method,
          .path = std::move(path),
          .error_message = ErrorsText(request),
          .body_size = body_size,
          .keys = &request.keys,
      };
      if (shared->with_response) params.response_body = body;
      const auto level =
          params.error_message.empty() ? logging::Level::kInfo : logging::Level::kError;
      if (!shared->logger->Enabled(level)) return;
      // One operand: the message is the text itself, with the line ends of the error list.
      shared->logger->LogWithCtx(level, scope, shared->formatter(params));
    };
    const bool streamed = http::OnStreamEnd(
        response, [log, status = response.status](const http::ResponseStream& out) mutable {
          log(status, out.BytesWritten() > 0 ? out.BytesWritten() : -1, {});
        });
    const bool later =
        !streamed && http::OnLaterAnswer(response, [log](const http::Request&,
                                                         const http::Response& answer) mutable {
          log(answer.status, http::WrittenBodySize(answer), answer.Body());
        });
    if (!streamed && !later) log(response.status, http::WrittenBodySize(response), response.Body());
  };
}

}  // namespace tools::http_middleware
