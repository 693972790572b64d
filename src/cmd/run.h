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

// The number of CPUs in the process's affinity set; at least 1.
int AffinityCpuCount();

// Clears the store and stores the service's own record; returns its identifier (always 1, the
// store being empty).
tools::Result<uint64_t> SelfRegister(Components& components, const config::Config& config,
                                     const tools::Context& run_scope);

// The identifier of the service's own record; 0 until it registered.
uint64_t SelfId();

}  // namespace discovery::cmd
