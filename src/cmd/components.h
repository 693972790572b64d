// The component container: every component of the service is built at most once, on the first
// request for it or for anything that needs it, and the same instance is shared by all that need
// it. What start-up never requests is never built. Used from the start-up thread only.
#pragma once

#include <memory>

#include "src/api/http/health_check/health_check.h"
#include "src/api/http/server.h"
#include "src/config/config.h"
#include "src/services_storage/services_storage.h"
#include "tools/logging/system_logger/system_logger.h"

namespace discovery::cmd {

class Components {
 public:
  // `config` and `logger` are the process-wide ones, handed in once here.
  Components(const config::Config& config, const tools::system_logger::SystemLogger& logger)
      : config_(config), logger_(logger) {}
  Components(const Components&) = delete;
  Components& operator=(const Components&) = delete;

  services_storage::Interface& Store();
  const health_check::Handler& HealthCheckHandler();
  // The HTTP server with the router and every handler behind it; `threads` run its connections.
  api_http::Server& HttpServer(unsigned threads);

 private:
  const config::Config& config_;
  const tools::system_logger::SystemLogger& logger_;
  std::unique_ptr<services_storage::Interface> store_;
  std::unique_ptr<health_check::Handler> health_check_handler_;
  std::unique_ptr<api_http::Server> http_server_;
};

}  // namespace discovery::cmd
