// Orderly termination: after SIGINT or SIGTERM (or a failed server), the registered shutdown
// hooks run in ascending order, all hooks of one order at the same time, each within its own
// time-out, the whole within an overall time-out.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/context/context.h"
#include "tools/errors/errors.h"
#include "tools/logging/logger.h"

namespace discovery::cmd {

struct Hook {
  int order = 0;
  std::string name;
  std::chrono::nanoseconds timeout{0};  // 0 or less: 60 s
  std::function<tools::Status(const tools::Context&)> run;

  // `component: "name" (order: 1)`, or `nameless component (order: 1)`.
  std::string Describe() const;
};

class TerminationCoordinator {
 public:
  // The coordinator's messages go to `logger` at info level, stamped with `log_context`.
  TerminationCoordinator(const tools::logging::CtxLogger& logger, tools::Context log_context);
  // Waits for a runner that outlived the overall time-out (the process normally ends first).
  ~TerminationCoordinator();

  void Register(Hook hook);

  // Blocks until `scope` ends, then runs the hooks. Fails with "termination timed out after
  // <overall>" when the hooks have not all finished `overall` after the scope ended.
  tools::Status Wait(const tools::Context& scope, std::chrono::nanoseconds overall);

 private:
  void RunHooks(std::vector<Hook> hooks) const;

  const tools::logging::CtxLogger& logger_;
  tools::Context log_context_;
  std::mutex mu_;
  std::vector<Hook> hooks_;
  std::thread runner_;
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts later. Call first
// thing in main, so that only the signal watcher ever receives them.
void BlockTerminationSignals();

// Starts the signal watcher: the first SIGINT or SIGTERM calls `terminate`; later ones are
// caught and ignored, so a second signal never cuts a termination short.
void WatchTerminationSignals(std::function<void()> terminate);

}  // namespace discovery::cmd
