/*
 * Passes messages to DefaultLog, dropping the context; the level check happens in the CtxLogger
 * templates, as LogWithCtx makes none.
 */
#include "tools/logging/logger.h"

namespace tools::logging {
namespace {

class PlainLogger : public CtxLogger {
 public:
  bool Enabled(Level level) const override {
    return static_cast<uint32_t>(level) <= static_cast<uint32_t>(Level::kInfo);
  }
  void LogWithCtx(Level level, const Context&, std::string message) const override {
    DefaultLog(level, message);
  }
};

}  // namespace

std::shared_ptr<const CtxLogger> DefaultLogger() {
  // Never deleted, so it stays usable during static destruction.
  static const auto* logger = new std::shared_ptr<const CtxLogger>(std::make_shared<PlainLogger>());
  return *logger;
}

}  // namespace tools::logging
