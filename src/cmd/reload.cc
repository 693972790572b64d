#include "src/cmd/reload.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace discovery::cmd {

void Reloads::Add(std::function<void()> reload) {
  std::lock_guard lock(mu_);
  reloads_.push_back(std::move(reload));
}

void Reloads::RunAll() const {
  std::vector<std::function<void()>> reloads;
  {
    std::lock_guard lock(mu_);
    reloads = reloads_;
  }
  for (const auto& reload : reloads) reload();
}

void Reloads::WatchHangups() const {
  std::thread([this] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) == 0) RunAll();
    }
  }).detach();
}

void BlockReloadSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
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
    if (ec) co_return;
    LogTokensReload(logger, ctx, tokens, tokens.ReloadIfChanged());
  }
}

}  // namespace discovery::cmd
