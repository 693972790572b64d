// SIGHUP: what the service takes anew while it runs. Every part that can be reloaded adds one
// entry to the run's list (run.cc); each signal runs them all, in order, on the watcher's thread
// of its own, so a reload that reads files never holds a server thread. A reload that fails
// leaves its part as it was and is logged at error level with its name and why.
//
// The tokens file is also read again when it changes on disk (WatchTokensFile), on the caller's
// executor.
//
//   BlockReloadSignal();                                   // first thing in main
//   WatchReloadSignal({{.name = "http.tls", .run = [&] { return tls->Reload(); }}}, logger, ctx);
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/access_control/access_control.h"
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

// Logs the outcome of reading the tokens file again: the number of tokens at info level, or at
// error level why the previous tokens stay. Nothing for no outcome (the file had not changed).
void LogTokensReload(const tools::logging::CtxLogger& logger, const tools::Context& ctx,
                     const access_control::Tokens& tokens,
                     const std::optional<tools::Result<size_t>>& outcome);

// Looks at the tokens file every `period` and reads it again when it changed on disk, for ever,
// on the caller's executor. `tokens` and `logger` must outlive it.
boost::asio::awaitable<void> WatchTokensFile(access_control::Tokens& tokens,
                                             const tools::logging::CtxLogger& logger,
                                             tools::Context ctx, std::chrono::nanoseconds period);

}  // namespace discovery::cmd
