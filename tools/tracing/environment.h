// Settings that the tracing set-up reads from the process environment, and where it reports the
// problems it meets (a bad setting never stops the process: it is reported and skipped).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tools/errors/errors.h"

namespace tools::tracing {

// Looks an environment variable up by name; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The lookup of the process's own environment.
EnvLookup ProcessEnvironment();

// The variable's value when it is set and not empty: an empty value counts as unset.
std::optional<std::string> EnvValue(const EnvLookup& env, std::string_view name);

// Reports a problem of the tracing set-up or of propagation to the process-wide error handler,
// which by default writes it to standard error through the default logger.
void HandleError(const Error& error);
// Replaces the process-wide error handler; an empty function restores the default.
void SetErrorHandler(std::function<void(const Error&)> handler);

}  // namespace tools::tracing
