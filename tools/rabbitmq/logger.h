// Where the broker connection and the publisher write their messages. Both take any CtxLogger;
// the connection's messages go to the process's default logger on standard error unless an
// option replaces it, so they never reach the log file or the broker they are about.
#pragma once

#include <memory>

#include "tools/logging/logger.h"

namespace tools::rabbitmq {

using Logger = logging::CtxLogger;

// Plain lines on standard error at info and above.
std::shared_ptr<const Logger> DefaultLogger();
// Writes nothing.
std::shared_ptr<const Logger> NopLogger();

struct LoggerConfig {
  // Null: messages are discarded.
  std::shared_ptr<const Logger> logger;
};

}  // namespace tools::rabbitmq
