// The logging layer of the outbound client: one info line per exchange that got an answer,
// written with the request's context (so it carries the trace of the client span when the
// tracing layer runs outside it).
//
//   auto logged = remote::NewTransport(inner, {.logger = &system_logger::Logger(),
//                                              .formatter = remote::FormatOutgoingRequest});
//
// Transports hand over the whole body in the response, so capturing it for the line
// (with_response) leaves the caller's copy as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/logging/logger.h"
#include "tools/remote/transport.h"

namespace tools::remote {

// The error of an exchange that got no answer; it wraps the inner transport's error.
inline constexpr std::string_view kRoundTripFailed = "tools logger NewTransport RoundTrip failed";
// The error of an answer whose body the layer does not take; it wraps the reason.
inline constexpr std::string_view kReadAllFailed = "tools logger NewTransport ReadAll failed";

// What is known of a logged exchange, in the order the default line prints it.
struct LogParams {
  std::string host;         // the request's Host field; empty when the URL names the host
  std::string remote_addr;  // always empty on outgoing requests
  std::string url;  // its password written as kRedactedPassword
  std::string content_type;  // the request's "Content-Type", empty when absent
  std::string method;
  std::string status;  // "200 OK"
  unsigned status_code = 0;
  std::string response;  // the body, only with LoggerConfig::with_response
  // From handing the request to the inner transport until the answer's header block arrived.
  int64_t duration = 0;  // nanoseconds
};

using Formatter = std::function<std::string(const LogParams&)>;

// Paths (of the URL, compared whole and case-sensitively) whose exchanges are not logged.
struct SkipPaths {
  std::vector<std::string> ok_status;     // not logged when the status code is 200
  std::vector<std::string> all_statuses;  // never logged
};

struct LoggerConfig {
  // Where lines go; it must outlive the transport. Null: no logging layer at all.
  const logging::CtxLogger* logger = nullptr;
  // Null: the fields of LogParams in their order, "{host remote_addr url ... duration}".
  Formatter formatter;
  SkipPaths skip_paths;
  // Put the response body into LogParams::response.
  bool with_response = false;
  // With with_response, the longest body taken into a line, in bytes; 0: any. An answer with a
  // longer one fails the exchange (kReadAllFailed wrapping BodyTooLarge).
  int64_t max_body_size = 0;
};

// The logging layer over `inner`; `inner` itself when the configuration has no logger.
std::shared_ptr<const Transport> NewTransport(std::shared_ptr<const Transport> inner,
                                              LoggerConfig config);

// The service's line for an outgoing request:
// "outgoing request | StatusCode=200 | Method=GET | URL=<url> | Duration=1.5ms", followed by
// " | ResponseBody=<body>" when the body was captured and is not empty.
std::string FormatOutgoingRequest(const LogParams& params);

}  // namespace tools::remote
