#include "src/cmd/run.h"

#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "src/app_models/models.h"
#include "src/cmd/cmd.h"
#include "src/cmd/termination.h"
#include "tools/logging/logger.h"
#include "tools/logging/system_logger/system_logger.h"
#include "tools/remote/discovery_client/module_type.h"

namespace discovery::cmd {
namespace {

std::atomic<uint64_t> self_id{0};

constexpr auto kOverallTerminationTimeout = std::chrono::seconds(30);

[[noreturn]] void Fatal(const tools::logging::CtxLogger& logger, const tools::Context& ctx,
                        const std::string& message) {
  logger.Logf(tools::logging::Level::kFatal, ctx, "{}", message);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

int AffinityCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

uint64_t SelfId() { return self_id.load(std::memory_order_acquire); }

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
      .type = std::string(tools::discovery_client::ModuleTypeInfrastructure),
      .status = std::string(app_models::status::Up),
  };
  app_models::Service stored = store.Upsert(ctx, self);
  self_id.store(stored.id, std::memory_order_release);
  return stored.id;
}

int Run(const config::Config& config) {
  // 1. The CPUs this process may use size the worker threads.
  int cpus = AffinityCpuCount();
  std::printf("Running with %d CPUs\n", cpus);
  std::fflush(stdout);

  // 2. Components are built on first request.
  Components components(config);
  const tools::logging::CtxLogger& logger = tools::system_logger::Logger();

  // 3-6. The root scope, the termination scope that the first signal ends, and the run scope
  // that a failing server task ends as well.
  tools::Context root = tools::context::Background();
  auto [termination_scope, terminate] = tools::context::WithCancel(root);
  TerminationCoordinator coordinator(logger, root);
  WatchTerminationSignals([terminate = terminate] { terminate(); });
  auto [run_scope, cancel_run] = tools::context::WithCancel(termination_scope);

  // 7. Self-registration.
  tools::Result<uint64_t> registered = SelfRegister(components, config, run_scope);
  if (!registered) Fatal(logger, run_scope, registered.error().Text());

  // 12. Wait for termination.
  if (tools::Status done = coordinator.Wait(run_scope, kOverallTerminationTimeout); !done) {
    Fatal(logger, run_scope, done.error().Text());
  }
  return 0;
}

}  // namespace discovery::cmd
