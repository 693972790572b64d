// A CtxLogger for tests and benchmarks that writes nothing and reports every level disabled.
#pragma once

#include <string>

#include "tools/logging/logger.h"

namespace tools::testing {

class SilentLogger final : public logging::CtxLogger {
 public:
  bool Enabled(logging::Level) const override { return false; }
  void LogWithCtx(logging::Level, const Context&, std::string) const override {}
};

}  // namespace tools::testing
