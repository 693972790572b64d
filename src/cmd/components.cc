#include "src/cmd/components.h"

#include "src/api/http/router.h"
#include "src/repository/in_memory_storage.h"

namespace discovery::cmd {

services_storage::Interface& Components::Store() {
  if (!store_) store_ = repository::NewInMemoryServicesStorage();
  return *store_;
}

const health_check::Handler& Components::HealthCheckHandler() {
  if (!health_check_handler_) health_check_handler_ = health_check::NewHandler();
  return *health_check_handler_;
}

api_http::Server& Components::HttpServer(unsigned threads) {
  if (!http_server_) {
    auto router = api_http::NewRouter({
        .config = &config_,
        .logger = &logger_,
        .health_check_handler = &HealthCheckHandler(),
    });
    tools::http_server::Options options = api_http::ServerOptions(config_);
    options.threads = threads;
    http_server_ =
        std::make_unique<api_http::Server>(std::move(router), std::move(options), logger_);
  }
  return *http_server_;
}

}  // namespace discovery::cmd
