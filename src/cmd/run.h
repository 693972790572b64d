// The `run` command: builds the service, registers it in its own store, serves until SIGINT or
// SIGTERM, and shuts down in order.
#pragma once

#include <cstdint>

#include "src/cmd/components.h"
#include "src/config/config.h"
#include "tools/context/context.h"

namespace discovery::cmd {

// Runs the service; returns the exit status (0 after an orderly termination, 1 when the
// termination timed out).
int Run(const config::Config& config);

// Clears the store and stores the service's own record; returns its identifier (always 1, the
// store being empty), the self identifier that the run hands to what needs it.
tools::Result<uint64_t> SelfRegister(Components& components, const config::Config& config,
                                     const tools::Context& run_scope);

}  // namespace discovery::cmd
