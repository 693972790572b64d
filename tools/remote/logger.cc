#include "tools/remote/logger.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "tools/duration/duration.h"
#include "tools/remote/redact.h"

namespace tools::remote {
namespace {

// Skip table value for paths that are never logged; any other value is the one status code
// whose exchanges are not logged.
constexpr unsigned kSkipAlways = 0;

std::string DefaultFormat(const LogParams& p) {
  return fmt::format("{{{} {} {} {} {} {} {} {} {}}}", p.host, p.remote_addr, p.url, p.content_type,
                     p.method, p.status, p.status_code, p.response, p.duration);
}

// The decoded path of the URL, as the skip table holds paths; empty when it does not parse.
std::string UrlPath(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return {};
  return parsed->path();
}

class LoggingTransport final : public Transport {
 public:
  LoggingTransport(std::shared_ptr<const Transport> inner, LoggerConfig config)
      : inner_(std::move(inner)),
        logger_(config.logger),
        formatter_(config.formatter ? std::move(config.formatter) : DefaultFormat),
        with_response_(config.with_response),
        max_body_size_(config.max_body_size) {
    // A path in both lists ends with the OK-status entry: it is skipped on 200 only.
    for (auto& path : config.skip_paths.all_statuses) skip_[std::move(path)] = kSkipAlways;
    for (auto& path : config.skip_paths.ok_status) skip_[std::move(path)] = 200;
  }

  Task<Result<Response>> RoundTrip(Request request) const override {
    Context ctx = request.context;
    LogParams params{
        .host = request.host,
        .url = RedactUrl(request.url),
        .content_type = std::string(request.headers.Get("Content-Type").value_or("")),
        .method = request.method,
    };
    const auto start = Context::Clock::now();
    Result<Response> result = co_await inner_->RoundTrip(std::move(request));
    if (!result) co_return Fail(errors::Wrap(result.error(), std::string(kRoundTripFailed)));
    if (with_response_ && max_body_size_ > 0 &&
        result->body.size() > static_cast<uint64_t>(max_body_size_)) {
      co_return Fail(errors::Wrap(BodyTooLarge(max_body_size_), std::string(kReadAllFailed)));
    }
    if (Skipped(params.url, result->status_code)) co_return result;
    if (!logger_->Enabled(logging::Level::kInfo)) co_return result;

    const auto headers_received =
        result->headers_received > start ? result->headers_received : Context::Clock::now();
    params.duration = std::chrono::nanoseconds(headers_received - start).count();
    params.status = result->status;
    params.status_code = result->status_code;
    if (with_response_) params.response = result->body;
    logger_->InfolnWithCtx(ctx, formatter_(params));
    co_return result;
  }

 private:
  bool Skipped(std::string_view url, unsigned status_code) const {
    if (skip_.empty()) return false;
    // Without escapes the decoded path is part of the URL as it stands, so a URL that holds no
    // skipped path needs no parse (the common case: every exchange of a probe asks this).
    if (url.find('%') == std::string_view::npos &&
        std::none_of(skip_.begin(), skip_.end(),
                     [&](const auto& entry) { return url.find(entry.first) != url.npos; })) {
      return false;
    }
    auto it = skip_.find(UrlPath(url));
    return it != skip_.end() && (it->second == kSkipAlways || it->second == status_code);
  }

  std::shared_ptr<const Transport> inner_;
  const logging::CtxLogger* logger_;
  Formatter formatter_;
  bool with_response_;
  int64_t max_body_size_;
  std::unordered_map<std::string, unsigned> skip_;
};

}  // namespace

std::shared_ptr<const Transport> NewTransport(std::shared_ptr<const Transport> inner,
                                              LoggerConfig config) {
  if (config.logger == nullptr) return inner;
  return std::make_shared<const LoggingTransport>(std::move(inner), std::move(config));
}

std::string FormatOutgoingRequest(const LogParams& params) {
  std::string line = fmt::format(
      "outgoing request | StatusCode={} | Method={} | URL={} | Duration={}", params.status_code,
      params.method, params.url, duration::Format(std::chrono::nanoseconds(params.duration)));
  if (!params.response.empty())
    fmt::format_to(std::back_inserter(line), " | ResponseBody={}", params.response);
  return line;
}

}  // namespace tools::remote
