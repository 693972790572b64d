// What the process reads again while it runs. Each part that can (the access tokens file, …)
// adds a callback, and one watcher thread runs them all, in the order added, on every SIGHUP:
// never on a server thread. Callbacks log their own outcome.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/access_control/access_control.h"
#include "tools/context/context.h"
#include "tools/logging/logger.h"

namespace discovery::cmd {

class Reloads {
 public:
  void Add(std::function<void()> reload);
  // Runs every callback in order.
  void RunAll() const;
  // Starts the watcher thread; SIGHUP must be blocked in every thread (BlockReloadSignal). The
  // Reloads must live until the process ends.
  void WatchHangups() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::function<void()>> reloads_;
};

// Blocks SIGHUP in the calling thread and every thread it starts later, so that only the watcher
// receives it (and a hangup never ends the process). Call first thing in main.
void BlockReloadSignal();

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
