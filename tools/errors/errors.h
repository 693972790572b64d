// Error values shared by the whole program.
//
// An error is an immutable, shared value: a message and an optional cause. Wrapping puts a message
// in front of a lower error ("pkg Type Method Callee failed: <cause>") and keeps the cause
// reachable, so a caller can still recognise a particular error value by identity (`Is`) or a
// particular kind of error (`As`) however many layers wrapped it.
#pragma once

#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tools {

// The body of an error. Kinds of errors that callers must tell apart derive from it and are
// found again with errors::As<Kind>.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  // The full text: own message, then ": " and the cause's text when there is a cause.
  virtual std::string Text() const;
  // The text that this layer adds, without the cause.
  virtual std::string_view Message() const { return message_; }
  const class Error* Cause() const { return cause_.get(); }

 protected:
  ErrorDetail(std::string message, std::unique_ptr<const class Error> cause);

 private:
  friend class Error;
  friend struct ErrorFactory;
  std::string message_;
  std::unique_ptr<const class Error> cause_;
};

class Error {
 public:
  // Only the factories in `errors` make errors; an Error always holds a body.
  explicit Error(std::shared_ptr<const ErrorDetail> detail) : detail_(std::move(detail)) {}

  std::string Text() const { return detail_->Text(); }
  std::string_view Message() const { return detail_->Message(); }
  const Error* Cause() const { return detail_->Cause(); }
  const ErrorDetail& Detail() const { return *detail_; }

  // Identity: two errors are the same when they share one body.
  friend bool operator==(const Error& a, const Error& b) { return a.detail_ == b.detail_; }

 private:
  std::shared_ptr<const ErrorDetail> detail_;
};

template <typename T>
using Result = std::expected<T, Error>;
// For operations that yield nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// A programming error: a state that cannot happen when every caller keeps its contract
// ("is nil!", "nil module", an invalid ordering). The HTTP recovery layer turns it into a 500
// answer; at start-up it ends the process.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

namespace errors {

Error New(std::string message);
Error Wrap(const Error& cause, std::string message);

// Makes an error of a kind of its own: Kind derives from ErrorDetail and takes (args..., cause)
// where cause may be null.
template <typename Kind, typename... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const Kind>(std::forward<Args>(args)...));
}

// True when `err` or any error in its cause chain is `target` itself.
bool Is(const Error& err, const Error& target);

// The first error in the chain, from the outside in, whose body is of kind Kind; null when none.
template <typename Kind>
const Kind* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (auto* kind = dynamic_cast<const Kind*>(&e->Detail())) return kind;
  }
  return nullptr;
}

}  // namespace errors
}  // namespace tools

// Errors print as their full text in fmt::format and the logger's "ln" methods.
template <>
struct fmt::formatter<tools::Error> : fmt::formatter<std::string> {
  auto format(const tools::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(err.Text(), ctx);
  }
};
