/*
 * Keeps one current logger for the process and swaps it as start-up proceeds. Each stage builds
 * its outputs, has NewSystemLogger reconfigure the core that the current logger already holds,
 * then publishes the returned entry through SetLogger. Readers load the current pointer without a
 * lock, while writers serialize on a mutex.
 */
#include "tools/logging/system_logger/system_logger.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "tools/logging/formatters/formatters.h"
#include "tools/logging/hooks/hooks.h"
#include "tools/logging/rotating_file/rotating_file.h"

namespace tools::system_logger {
namespace {

struct State {
  std::atomic<const SystemLogger*> current{nullptr};
  std::mutex mu;
  // Growth moves the unique_ptrs but not the loggers they own, so `current` and references from
  // Logger() stay valid.
  std::vector<std::unique_ptr<const SystemLogger>> installed;  // guarded by mu, never shrinks
};

State& GetState() {
  // Never destroyed: records may be logged while the process exits.
  static State* state = [] {
    auto* s = new State;
    // Stored before GetState first returns, so Logger() has no null to handle. New() must not call
    // Logger(): re-entering a static's initializer is undefined behaviour.
    s->installed.push_back(std::make_unique<const SystemLogger>(New()));
    s->current.store(s->installed.back().get(), std::memory_order_release);
    return s;
  }();
  return *state;
}

}  // namespace

logging::Entry New() {
  return logging::Entry(std::make_shared<logging::Core>(formatters::NewChain()));
}

SystemLogger NewSystemLogger(std::string_view service_name, uint64_t instance_id,
                             std::string_view service_version, uint32_t level,
                             logging::Core::Outputs outputs,
                             formatters::TraceIdOf trace_id_of) {
  const SystemLogger& current = Logger();
  const auto& core = current.GetCore();
  // These calls change the shared core in place, so entries obtained earlier follow the new
  // settings even before SetLogger runs.
  core->SetLevel(static_cast<logging::Level>(level));
  core->ReplaceFormatter(formatters::NewChain(trace_id_of));
  core->ReplaceOutputs(std::move(outputs));
  if (service_version.empty()) service_version = kDefaultServiceVersion;
  // Built on the current entry, so a key set by an earlier stage takes the new value: instanceID 0
  // gives way to the full stage's identifier.
  return SystemLogger(current.WithFields({
      {kServiceNameKey, service_name},
      {kServiceVersionKey, service_version},
      {kInstanceIdKey, instance_id},
  }));
}

std::shared_ptr<logging::Output> NewFileHook(const std::string& path) {
  auto file = std::make_shared<rotating_file::Writer>(rotating_file::Options{
      .filename = path,
      .max_size = kMaxFileSize,
      .max_backups = kMaxBackups,
      .max_age = kMaxAge,
      .compress = true,
  });
  // A batch never exceeds the file's maximum size, so the file rotates between batches.
  static_assert(hooks::kBatchBytes <= kMaxFileSize);
  return std::make_shared<hooks::WriterHook>(
      std::make_shared<hooks::BufferedSink>(std::move(file), kFlushInterval, hooks::kBatchBytes));
}

void DefaultSystemLoggerInit(const Stage& stage) {
  SetLogger(NewSystemLogger(stage.service_name, 0, stage.service_version, stage.level,
                            {NewFileHook(stage.path), hooks::NewStdoutHook(kFlushInterval)},
                            stage.trace_id_of));
}

void InitializeSystemLogger(const Stage& stage,
                            Result<std::shared_ptr<logging::Output>> broker_output,
                            uint64_t instance_id) {
  auto file = NewFileHook(stage.path);
  auto stdout_hook = hooks::NewStdoutHook(kFlushInterval);
  if (!broker_output) {
    // Nothing has been replaced yet, so the cause goes to the outputs already installed.
    Logger().Logf(logging::Level::kFatal, "Fail to initialize logPublisher, error: {}",
                  broker_output.error().Text());
    Logger().GetCore()->Exit(1);
    return;  // only when the exit action has been replaced
  }
  SetLogger(NewSystemLogger(stage.service_name, instance_id, stage.service_version, stage.level,
                            {std::move(file), std::move(stdout_hook), std::move(*broker_output)},
                            stage.trace_id_of));
}

void Flush() { Logger().GetCore()->Flush(); }

const SystemLogger& Logger() { return *GetState().current.load(std::memory_order_acquire); }

void SetLogger(SystemLogger logger) {
  State& state = GetState();
  std::lock_guard lock(state.mu);
  // Append before publishing: the release store pairs with the acquire load in Logger(), so a
  // reader that sees the pointer sees a finished logger. Each call keeps one more logger for good.
  state.installed.push_back(std::make_unique<const SystemLogger>(std::move(logger)));
  state.current.store(state.installed.back().get(), std::memory_order_release);
}

}  // namespace tools::system_logger
