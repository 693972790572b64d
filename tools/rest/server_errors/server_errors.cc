/*
 * Builds the errors that carry an HTTP status: NewServiceError copies a kind's constants into a
 * ServiceError, whose full text is composed once, at construction.
 */
#include "tools/rest/server_errors/server_errors.h"

#include <fmt/format.h>

namespace tools::server_errors {
namespace {

std::string TextOf(std::string_view type, std::string_view title, std::string_view message,
                   const std::optional<Error>& source_error) {
  // Only the text of the source is included here; the Error itself is kept in the member
  // source_error.
  if (source_error) {
    return fmt::format("[{}] - {}: {}, error: {}", type, title, message, source_error->Text());
  }
  return fmt::format("[{}] - {}: {}", type, title, message);
}

}  // namespace

// The base class is initialized before the members, so TextOf reads the arguments before they are
// moved from.
ServiceError::ServiceError(ServiceErrorType type, std::string title, std::string message,
                           int http_code, std::optional<Error> source_error,
                           nlohmann::ordered_json errors)
    : ErrorDetail(TextOf(type, title, message, source_error), nullptr),
      type(std::move(type)),
      title(std::move(title)),
      message(std::move(message)),
      http_code(http_code),
      source_error(std::move(source_error)),
      errors(std::move(errors)) {}

Error NewServiceError(const ServiceErrorKind& kind, std::string message,
                      std::optional<Error> source_error, nlohmann::ordered_json details) {
  // The kind holds string views, so its type and title are copied into strings the error owns.
  return tools::errors::Make<ServiceError>(ServiceErrorType(kind.type), std::string(kind.title),
                                           std::move(message), kind.http_code,
                                           std::move(source_error), std::move(details));
}

}  // namespace tools::server_errors
