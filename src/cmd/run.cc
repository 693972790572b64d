#include "src/cmd/run.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "src/app_models/models.h"
#include "src/cmd/cmd.h"
#include "src/cmd/termination.h"
#include "tools/http/server/server.h"
#include "tools/logging/logger.h"
#include "tools/logging/system_logger/system_logger.h"
#include "tools/tracing/tracing.h"

namespace discovery::cmd {
namespace {

constexpr auto kOverallTerminationTimeout = std::chrono::seconds(30);

[[noreturn]] void Fatal(const tools::logging::CtxLogger& logger, const tools::Context& ctx,
                        const std::string& message) {
  logger.Logf(tools::logging::Level::kFatal, ctx, "{}", message);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

tools::Result<uint64_t> SelfRegister(Components& components, const config::Config& config,
                                     const tools::Context& run_scope) {
  app_models::UserContext ctx{run_scope};
  services_storage::Interface& store = components.Store();
  store.DeleteAll(ctx);
  app_models::Service self{
      .version = kVersion,
      .display_name = "Discovery",
      .back_url = config.module.back_url,
      .name = "discovery",
      .type = std::string(app_models::ModuleTypeInfrastructure),
      .status = std::string(app_models::status::Up),
  };
  app_models::Service stored = store.Upsert(ctx, self);
  return stored.id;
}

int Run(const config::Config& config) {
  // 1. The CPUs this process may use size the worker threads.
  unsigned cpus = tools::http_server::AvailableCpus();
  std::printf("Running with %u CPUs\n", cpus);
  std::fflush(stdout);

  // 2. Components are built on first request. They are never destroyed: tasks that are still
  // running when the run returns (the server task, a shutdown hook that overran its time-out)
  // keep using them until the process ends.
  const tools::system_logger::SystemLogger& logger = tools::system_logger::Logger();
  Components& components = *new Components(config);

  // 3. The "Run" span roots every scope of the run.
  auto [root, run_span] = tools::tracing::GetTracer("cmd").Start(tools::context::Background(), "Run");

  // 4-6. The termination scope ends at the first signal; the run scope also ends, with the
  // failure as its cause, when a server task fails.
  auto [termination_scope, terminate] = tools::context::WithCancel(root);
  WatchTerminationSignals([terminate = terminate] { terminate(); });
  TerminationCoordinator coordinator(logger, root);
  auto [run_scope, cancel_run] = tools::context::WithCancel(termination_scope);

  // 7. Self-registration.
  tools::Result<uint64_t> registered = SelfRegister(components, config, run_scope);
  if (!registered) Fatal(logger, run_scope, registered.error().Text());

  // 10. The statistics task, the one background task that start-up starts, on the background
  // event loop that its module queries also run on.
  boost::asio::co_spawn(components.BackgroundExecutor(),
                        components.StatisticGetTask().StartForever(run_scope),
                        boost::asio::detached);

  // 11. The HTTP server, and its graceful shutdown as the one termination hook. A server that
  // could not serve (any end but the graceful close) fails the run once the termination is done,
  // so that a service manager sees it.
  api_http::Server& server = components.HttpServer(cpus);
  auto server_failed = std::make_shared<std::atomic<bool>>(false);
  std::thread([&server, &logger, server_failed, run_scope = run_scope, cancel_run = cancel_run] {
    tools::Status served = server.Start(run_scope);
    logger.ErrorlnWithCtx(run_scope, served.error());
    if (!tools::errors::Is(served.error(), tools::http_server::ErrServerClosed())) {
      server_failed->store(true);
    }
    cancel_run.WithCause(served.error());
  }).detach();
  coordinator.Register({.order = 1,
                        .name = "httpServer",
                        .timeout = std::chrono::seconds(10),
                        .run = [&server, &logger](const tools::Context& scope) {
                          tools::Status stopped = server.Shutdown(scope);
                          if (!stopped) logger.ErrorlnWithCtx(scope, stopped.error());
                          return stopped;
                        }});

  // 12. Wait for termination.
  if (tools::Status done = coordinator.Wait(run_scope, kOverallTerminationTimeout); !done) {
    Fatal(logger, run_scope, done.error().Text());
  }

  // 13.
  run_span->End();
  return server_failed->load() ? 1 : 0;
}

}  // namespace discovery::cmd
