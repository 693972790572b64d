/*
 * Reads settings through a replaceable lookup and sends problems to one process-wide handler, or
 * to the default logger when none is set.
 */
#include "tools/tracing/environment.h"

#include <cstdlib>

#include "tools/logging/logger.h"
#include "tools/tracing/process_wide.h"

namespace tools::tracing {
namespace {

using ErrorHandler = std::function<void(const Error&)>;

ProcessWide<ErrorHandler>& Handler() {
  // Never deleted, so that errors can still be reported while static objects are being destroyed.
  static auto* handler = new ProcessWide<ErrorHandler>();
  return *handler;
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::string> EnvValue(const EnvLookup& env, std::string_view name) {
  // Calling an empty std::function would throw.
  if (!env) return std::nullopt;
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

void HandleError(const Error& error) {
  if (ErrorHandler handler = Handler().Get()) {
    handler(error);
  } else {
    logging::DefaultLog(logging::Level::kError, error.Text());
  }
}

void SetErrorHandler(std::function<void(const Error&)> handler) {
  Handler().Set(std::move(handler));
}

}  // namespace tools::tracing
