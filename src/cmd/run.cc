#include "src/cmd/run.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "src/app_models/models.h"
#include "src/cmd/cmd.h"
#include "src/cmd/free_memory.h"
#include "src/cmd/reload.h"
#include "src/cmd/termination.h"
#include "tools/http/server/server.h"
#include "tools/logging/hooks/rabbitmq_hook.h"
#include "tools/logging/logger.h"
#include "tools/logging/system_logger/system_logger.h"
#include "tools/tracing/tracing.h"

namespace discovery::cmd {
namespace {

constexpr auto kOverallTerminationTimeout = std::chrono::seconds(30);
// How often the tokens file is looked at for a change on disk (a stat call).
constexpr auto kTokensFilePeriod = std::chrono::seconds(1);

// The name of the service in its shipped records, and so in their routing key.
constexpr std::string_view kShippedServiceName = "Discovery";

// Logs `message` at fatal level and ends the process with status 1; once log shipping runs, the
// records still queued for the broker (the fatal one too) get its flush time first.
[[noreturn]] void Fatal(const tools::logging::CtxLogger& logger, const tools::Context& ctx,
                        const std::string& message,
                        tools::logs_producer::LogsPublisher* logs = nullptr) {
  logger.Logf(tools::logging::Level::kFatal, ctx, "{}", message);
  if (logs != nullptr) (void)logs->Close();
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
      .name = std::string(kSelfName),
      .type = std::string(app_models::ModuleTypeInfrastructure),
      .status = std::string(app_models::status::Up),
  };
  app_models::Service stored = store.Upsert(ctx, self);
  return stored.id;
}

int Run(const config::Config& config) {
  // 1. The CPUs this process may use size the server's worker threads.
  unsigned cpus = tools::http_server::AvailableCpus();
  std::printf("Running with %u CPUs\n", cpus);
  std::fflush(stdout);

  // 2. Components are built on first request. They are never destroyed: tasks that are still
  // running when the run returns (the server task, a shutdown hook that overran its time-out)
  // keep using them until the process ends.
  const tools::system_logger::SystemLogger& start_logger = tools::system_logger::Logger();
  Components& components = *new Components(config);

  // 3. The "Run" span roots every scope of the run.
  auto [root, run_span] =
      tools::tracing::GetTracer("cmd").Start(tools::context::Background(), "Run");

  // 4-6. The termination scope ends at the first signal; the run scope also ends, with the
  // failure as its cause, when a server task fails.
  auto [termination_scope, terminate] = tools::context::WithCancel(root);
  WatchTerminationSignals([terminate = terminate] { terminate(); });
  auto [run_scope, cancel_run] = tools::context::WithCancel(termination_scope);

  // What the probes may reach is checked before anything is built: a list that does not parse
  // would otherwise surface only with the first probe.
  if (auto network = components.OutboundNetwork(); !network) {
    Fatal(start_logger, run_scope, network.error().Text());
  }
  // With auth on, the service does not serve without its tokens.
  auto tokens = components.AccessTokens();
  if (!tokens) Fatal(start_logger, run_scope, tokens.error().Text());
  // Nor without its HTTPS pair, when one is set.
  auto tls = components.Tls();
  if (!tls) Fatal(start_logger, run_scope, tls.error().Text());

  // 7. Self-registration.
  tools::Result<uint64_t> registered = SelfRegister(components, config, run_scope);
  if (!registered) Fatal(start_logger, run_scope, registered.error().Text());
  // In a cluster, the registry is loaded from etcd before anything serves it.
  if (auto joined = components.JoinCluster(run_scope); !joined) {
    Fatal(start_logger, run_scope, joined.error().Text());
  }

  // 8. The broker connection: the service does not start without a broker to ship its logs to.
  auto connection = components.BrokerConnection();
  if (!connection) Fatal(start_logger, run_scope, connection.error().Text());

  // 9. The logger's full stage: records also go to the broker and carry the self identifier.
  // What the run logs from here on goes through the new logger (the old one keeps writing the
  // file and standard output only).
  auto logs = components.LogsPublisher();
  tools::system_logger::InitializeSystemLogger(
      {
          .path = config.log.path,
          .service_name = kShippedServiceName,
          .service_version = kVersion,
          .level = config.log.lvl,
          .trace_id_of = tools::tracing::TraceIdHexOf,
      },
      logs ? tools::Result<std::shared_ptr<tools::logging::Output>>(
                 std::make_shared<tools::hooks::RabbitmqHook>(
                     *logs, tools::hooks::RoutingKey(kShippedServiceName)))
           : tools::Fail(logs.error()),
      *registered);
  const tools::system_logger::SystemLogger& run_logger = tools::system_logger::Logger();

  // The coordinator logs the termination through the full-stage logger; the signals that start
  // the termination have been watched since step 4.
  TerminationCoordinator coordinator(run_logger, root);

  // 10. The statistics task, the one background task that start-up starts, on the event loop
  // of its own that its module queries also run on.
  boost::asio::co_spawn(components.StatisticsExecutor(),
                        components.StatisticGetTask().StartForever(run_scope),
                        boost::asio::detached);
  // The heap's free memory goes back to the system from the same low-priority loop, so that
  // the resident size falls after a spike.
  boost::asio::co_spawn(components.StatisticsExecutor(), ReturnFreeMemoryForever({}),
                        boost::asio::detached);
  // The tokens file is also read again when it changes on disk.
  if (access_control::Tokens* access_tokens = *tokens) {
    boost::asio::co_spawn(components.StatisticsExecutor(),
                          WatchTokensFile(*access_tokens, run_logger, run_scope, kTokensFilePeriod),
                          boost::asio::detached);
  }

  // 11. The HTTP server, and its graceful shutdown as the one termination hook. A server that
  // could not serve (any end but the graceful close) fails the run once the termination is done,
  // so that a service manager sees it.
  http_api::Server& server = components.HttpServer();
  watch::ChangeFeed& feed = components.Feed();

  // What SIGHUP reloads, one entry per part; a signal that came earlier has waited for this.
  std::vector<Reload> reloads;
  if (access_control::Tokens* access_tokens = *tokens) {
    reloads.push_back({.name = "auth.tokens_file", .run = [access_tokens]() -> tools::Status {
                         auto read = access_tokens->Reload();
                         if (!read) return tools::Fail(read.error());
                         return {};
                       }});
  }
  if (*tls) {
    reloads.push_back({.name = "http.tls", .run = [tls = *tls] { return tls->Reload(); }});
  }
  WatchReloadSignal(std::move(reloads), run_logger, run_scope);
  auto server_failed = std::make_shared<std::atomic<bool>>(false);
  std::thread([&server, &run_logger, server_failed, run_scope = run_scope,
               cancel_run = cancel_run] {
    tools::Status served = server.Start(run_scope);
    run_logger.ErrorlnWithCtx(run_scope, served.error());
    if (!tools::errors::Is(served.error(), tools::http_server::ErrServerClosed())) {
      server_failed->store(true);
    }
    cancel_run.WithCause(served.error());
  }).detach();
  coordinator.Register({.order = 1,
                        .name = "httpServer",
                        .timeout = std::chrono::seconds(10),
                        .run = [&server, &feed, &run_logger](const tools::Context& scope) {
                          feed.Close();  // held requests answer now, not at their wait's end
                          tools::Status stopped = server.Shutdown(scope);
                          if (!stopped) run_logger.ErrorlnWithCtx(scope, stopped.error());
                          return stopped;
                        }});

  // 12. Wait for termination.
  if (tools::Status done = coordinator.Wait(run_scope, kOverallTerminationTimeout); !done) {
    Fatal(run_logger, run_scope, done.error().Text(), logs ? logs->get() : nullptr);
  }

  // 13. The records still queued for the broker get its flush time (2 s) before the process ends.
  run_span->End();
  if (logs) (void)(*logs)->Close();
  return server_failed->load() ? 1 : 0;
}

}  // namespace discovery::cmd
