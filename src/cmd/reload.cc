#include "src/cmd/reload.h"

#include <signal.h>

#include <thread>

namespace discovery::cmd {
namespace {

void RunReloads(const std::vector<Reload>& reloads, const tools::logging::CtxLogger& logger,
                const tools::Context& log_context) {
  for (const Reload& reload : reloads) {
    if (tools::Status done = reload.run(); !done) {
      logger.Logf(tools::logging::Level::kError, log_context,
                  "{} reload failed, keeping the current one: {}", reload.name,
                  done.error().Text());
    } else {
      logger.Logf(tools::logging::Level::kInfo, log_context, "reloaded {}", reload.name);
    }
  }
}

}  // namespace

void BlockReloadSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchReloadSignal(std::vector<Reload> reloads, const tools::logging::CtxLogger& logger,
                       tools::Context log_context) {
  std::thread([reloads = std::move(reloads), &logger, log_context = std::move(log_context)] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      RunReloads(reloads, logger, log_context);
    }
  }).detach();
}

}  // namespace discovery::cmd
