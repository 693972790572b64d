/*
 * Builds errors and walks their cause chains. New and Wrap both go through Make, and each layer
 * owns its cause, so Text can recurse down to the innermost message.
 */
#include "tools/errors/errors.h"

namespace tools {

ErrorDetail::ErrorDetail(std::string message, std::unique_ptr<const Error> cause)
    : message_(std::move(message)), cause_(std::move(cause)) {}

std::string ErrorDetail::Text() const {
  std::string text(Message());
  if (cause_) {
    text += ": ";
    text += cause_->Text();
  }
  return text;
}

namespace {
class PlainError final : public ErrorDetail {
 public:
  PlainError(std::string message, std::unique_ptr<const Error> cause)
      : ErrorDetail(std::move(message), std::move(cause)) {}
};
}  // namespace

namespace errors {

Error New(std::string message) { return Make<PlainError>(std::move(message), nullptr); }

Error Wrap(const Error& cause, std::string message) {
  // The copied Error shares the body of `cause`, so Is still matches it by identity after
  // wrapping.
  return Make<PlainError>(std::move(message), std::make_unique<const Error>(cause));
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (*e == target) return true;
  }
  return false;
}

}  // namespace errors
}  // namespace tools
