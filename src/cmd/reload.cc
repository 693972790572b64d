/*
 * Two independent paths renew settings in a running process. One turns a blocked SIGHUP into a
 * synchronous wait on a detached thread, so reloads run as ordinary code rather than inside a
 * signal handler; the signal must be blocked before any thread starts. The other polls the tokens
 * file from a coroutine and logs what each look returned.
 */
#include "src/cmd/reload.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace discovery::cmd {
namespace {

void RunReloads(const std::vector<Reload>& reloads, const tools::logging::CtxLogger& logger,
                const tools::Context& log_context) {
  for (const Reload& reload : reloads) {
    // A failure does not stop the loop, so the entries after it still run.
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
  // The thread is detached and never returns, so the logger, held by reference, must live until
  // the process ends.
  std::thread([reloads = std::move(reloads), &logger, log_context = std::move(log_context)] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    for (;;) {
      int signal = 0;
      // Pending SIGHUPs do not queue: three that arrive during one pass cause a single further
      // pass.
      if (sigwait(&set, &signal) != 0) continue;
      RunReloads(reloads, logger, log_context);
    }
  }).detach();
}

void LogTokensReload(const tools::logging::CtxLogger& logger, const tools::Context& ctx,
                     const access_control::Tokens& tokens,
                     const std::optional<tools::Result<size_t>>& outcome) {
  if (!outcome) return;
  if (*outcome) {
    logger.InfofWithCtx(ctx, "access tokens read from {}: {} tokens", tokens.path(), **outcome);
  } else {
    logger.ErrorfWithCtx(ctx, "access tokens kept as they were: {}", outcome->error().Text());
  }
}

boost::asio::awaitable<void> WatchTokensFile(access_control::Tokens& tokens,
                                             const tools::logging::CtxLogger& logger,
                                             tools::Context ctx, std::chrono::nanoseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // An error here means the wait was cancelled, which ends the coroutine without another look at
    // the file.
    if (ec) co_return;
    LogTokensReload(logger, ctx, tokens, tokens.ReloadIfChanged());
  }
}

}  // namespace discovery::cmd
