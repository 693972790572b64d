#include "tools/logging/hooks/rabbitmq_hook.h"

namespace tools::hooks {
namespace {

struct LogsDisabledMarker {};

}  // namespace

Context WithLogsDisabled(const Context& ctx) {
  return context::WithValue(ctx, std::string(kLogsDisableKey), LogsDisabledMarker{});
}

bool LogsDisabled(const Context& ctx) {
  return ctx.ValueAs<LogsDisabledMarker>(kLogsDisableKey) != nullptr;
}

const std::vector<logging::Level>& RabbitmqHook::Levels() {
  static const auto* levels = new std::vector<logging::Level>{
      logging::Level::kPanic,   logging::Level::kFatal, logging::Level::kError,
      logging::Level::kWarning, logging::Level::kInfo,  logging::Level::kTrace,
      logging::Level::kDebug};
  return *levels;
}

Status RabbitmqHook::Fire(logging::Record& record) {
  if (const Context* ctx = record.GetContext(); ctx && LogsDisabled(*ctx)) return {};
  auto line = record.Bytes();
  if (!line) return Fail(errors::Wrap(line.error(), std::string(kFireFormatFailed)));
  logs_publisher_->Enqueue(key_, *line);
  return {};
}

}  // namespace tools::hooks
