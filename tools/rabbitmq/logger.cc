/*
 * Supplies the two ready-made loggers, the process-wide one and one that discards everything.
 */
#include "tools/rabbitmq/logger.h"

namespace tools::rabbitmq {
namespace {

class Discard : public Logger {
 public:
  bool Enabled(logging::Level) const override { return false; }
  void LogWithCtx(logging::Level, const Context&, std::string) const override {}
};

}  // namespace

std::shared_ptr<const Logger> DefaultLogger() { return logging::DefaultLogger(); }

std::shared_ptr<const Logger> NopLogger() {
  // Allocated once and never freed, so code that still logs during static destruction finds a live
  // logger.
  static const auto* logger = new std::shared_ptr<const Logger>(std::make_shared<Discard>());
  return *logger;
}

}  // namespace tools::rabbitmq
