// The request log: one line per request that is not skipped, written after the rest of the chain
// ran, at error level when handlers attached errors to the request and at info level otherwise.
//
//   router.Use(http_middleware::LogMiddleware({
//       .logger = &system_logger::Logger(),
//       .formatter = MyFormatter,
//       .skip_paths = {"/api/health-check"},
//   }));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/http/handler.h"
#include "tools/logging/logger.h"

namespace tools::http_middleware {

// What is known about a request once it has been served.
struct LogParams {
  const http::Request* request = nullptr;
  std::chrono::system_clock::time_point time_stamp;  // when the handlers had finished
  unsigned status_code = 200;
  std::chrono::nanoseconds latency{0};  // from the entry into the layer to time_stamp
  std::string client_ip;
  std::string method;
  std::string path;           // decoded, with "?" and the raw query when there is one
  std::string error_message;  // the attached errors (ErrorsText); empty when none
  int64_t body_size = -1;     // body bytes answered; -1 when no body was written
  const std::map<std::string, std::any, std::less<>>* keys = nullptr;
  std::string response_body;  // only with LoggerConfig::with_response
};

using LogFormatter = std::function<std::string(const LogParams&)>;

struct LoggerConfig {
  // Null: the process's plain default logger on standard error.
  const logging::CtxLogger* logger = nullptr;
  // Null: the fields of LogParams in their order.
  LogFormatter formatter;
  // Paths (decoded, without query) that are not logged.
  std::vector<std::string> skip_paths;
  // Keep the response body for the formatter.
  bool with_response = false;
};

http::Middleware LogMiddleware(LoggerConfig config);

// The errors attached to a request, each as "Error #NN: <text>\n", numbered from 01.
std::string ErrorsText(const http::Request& request);

// The client's address without its port.
std::string ClientIp(const http::Request& request);

}  // namespace tools::http_middleware
