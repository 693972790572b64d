// The toolkit's request scope about the caller: a request context that handlers hand on to
// operations that want to know who asks. It forwards everything to the context it wraps.
#pragma once

#include "tools/context/context.h"

namespace tools::user_context {

class UserContext {
 public:
  explicit UserContext(Context context) : context_(std::move(context)) {}

  std::optional<Context::Clock::time_point> Deadline() const { return context_.Deadline(); }
  std::optional<Error> Err() const { return context_.Err(); }
  const std::any* Value(std::string_view key) const { return context_.Value(key); }

  // Handed on as an ordinary request context.
  operator const Context&() const { return context_; }
  const Context& Ctx() const { return context_; }

 private:
  Context context_;
};

}  // namespace tools::user_context
