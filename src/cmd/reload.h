// SIGHUP: what the service takes anew while it runs. Every part that can be reloaded adds one
// entry to the run's list (run.cc); each signal runs them all, in order, on the watcher's thread
// of its own, so a reload that reads files never holds a server thread. A reload that fails
// leaves its part as it was and is logged at error level with its name and why.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/context/context.h"
#include "tools/errors/errors.h"
#include "tools/logging/logger.h"

namespace discovery::cmd {

struct Reload {
  std::string name;  // what the log lines call it: "http.tls"
  std::function<tools::Status()> run;
};

// Blocks SIGHUP in the calling thread and every thread it starts later; until the watcher runs,
// a SIGHUP waits instead of ending the process. Call first thing in main.
void BlockReloadSignal();

// Starts the watcher thread: on each SIGHUP it runs `reloads` and logs the outcome of each
// through `logger` with `log_context` ("reloaded <name>" at info level, or "<name> reload failed,
// keeping the current one: <why>" at error level).
void WatchReloadSignal(std::vector<Reload> reloads, const tools::logging::CtxLogger& logger,
                       tools::Context log_context);

}  // namespace discovery::cmd
