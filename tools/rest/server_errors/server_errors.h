// Errors that must reach a client with a particular HTTP status.
//
// Any layer states the status and the texts of a failure by returning a ServiceError, possibly
// wrapped by the layers above it. The error answer (rest_service) looks for the outermost
// ServiceError in the chain and answers with it; every other error becomes the 500 answer.
//
//   return Fail(server_errors::NewServiceError(server_errors::kNotFound, "column not found"));
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/errors/errors.h"

namespace tools::server_errors {

// The error's kind, sent to clients as "code".
using ServiceErrorType = std::string;

// A kind of ServiceError: its type, its title and the HTTP status it is answered with.
struct ServiceErrorKind {
  std::string_view type;
  std::string_view title;
  int http_code;
};

// Input that cannot be bound or sanitized, and requests that are wrong as a whole.
inline constexpr ServiceErrorKind kBadRequest{"bad request", "Bad request", 400};
// Fields that break their validation rules; the details name each field.
inline constexpr ServiceErrorKind kValidationError{"validation error", "Validation request error",
                                                   400};
inline constexpr ServiceErrorKind kNotFound{"not found", "Not found", 404};
// A request body over the server's limit, refused before any handler.
inline constexpr ServiceErrorKind kRequestEntityTooLarge{"request entity too large",
                                                         "Request entity too large", 413};
inline constexpr ServiceErrorKind kInternalServerError{"internal server error",
                                                       "Internal server error", 500};
// A store the request needs does not answer; the client may try again later.
inline constexpr ServiceErrorKind kServiceUnavailable{"service unavailable",
                                                      "Service unavailable", 503};
// A client over a bound of the service (failed attempts, held requests); it may try again later.
inline constexpr ServiceErrorKind kTooManyRequests{"too many requests", "Too many requests", 429};
// A write that the resource's state does not allow.
inline constexpr ServiceErrorKind kConflict{"conflict", "Conflict", 409};

// The body of such an error. It has no cause in the error chain: its source error is kept
// beside it, so that a search for a ServiceError never looks inside another one.
class ServiceError final : public ErrorDetail {
 public:
  ServiceError(ServiceErrorType type, std::string title, std::string message, int http_code,
               std::optional<Error> source_error, nlohmann::ordered_json errors);

  // "[type] - title: message, error: source", or "[type] - title: message" without a source.
  std::string Text() const override { return std::string(ErrorDetail::Message()); }

  const ServiceErrorType type;
  const std::string title;
  const std::string message;
  const int http_code;
  const std::optional<Error> source_error;
  // Details for the client (for validation failures, the failed fields); null when none.
  const nlohmann::ordered_json errors;
};

Error NewServiceError(const ServiceErrorKind& kind, std::string message,
                      std::optional<Error> source_error = std::nullopt,
                      nlohmann::ordered_json details = nullptr);

}  // namespace tools::server_errors
