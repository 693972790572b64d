#include "src/cmd/components.h"

#include "src/api/http/router.h"
#include "src/repository/in_memory_storage.h"
#include "tools/rest/validation/validation.h"

namespace discovery::cmd {
namespace {

// The outbound client never logs its exchanges with the statistics path of the service itself.
constexpr std::string_view kUnloggedOutboundPath = "/metrics";

}  // namespace

Components::~Components() {
  if (background_) {
    background_->work.reset();
    background_->io.stop();
    background_->thread.join();
  }
}

services_storage::Interface& Components::Store() {
  if (!store_) store_ = repository::NewInMemoryServicesStorage();
  return *store_;
}

boost::asio::io_context::executor_type Components::BackgroundExecutor() {
  if (!background_) {
    background_ = std::make_unique<Background>();
    background_->thread = std::thread([io = &background_->io] { io->run(); });
  }
  return background_->io.get_executor();
}

std::shared_ptr<const tools::remote::HTTPClientService> Components::HttpClient() {
  if (!http_client_) {
    http_client_ = tools::remote::NewHTTPClientService({
        tools::remote::WithLogger({
            .logger = &Logger(),
            .formatter = tools::remote::FormatOutgoingRequest,
            .skip_paths = {.all_statuses = {std::string(kUnloggedOutboundPath)}},
            .with_response = config_.log.with_response,
        }),
        tools::remote::WithTraceInjection(),
    });
  }
  return http_client_;
}

remote_service::Interface& Components::ProbeClient() {
  if (!probe_client_) probe_client_ = remote_service::NewClient(HttpClient());
  return *probe_client_;
}

service_registry::Registry& Components::Registry() {
  if (!registry_) {
    registry_ = service_registry::NewService(&Store(), &ProbeClient(),
                                             {.executor = BackgroundExecutor(), .logger = &Logger()});
  }
  return *registry_;
}

discovery_use_cases::Interface& Components::DiscoveryUseCase() {
  if (!discovery_use_case_) discovery_use_case_ = discovery_use_cases::NewUseCase(&Registry());
  return *discovery_use_case_;
}

query_filters_use_case::Interface& Components::QueryFiltersUseCase() {
  if (!query_filters_use_case_) {
    query_filters_use_case_ = query_filters_use_case::NewUseCase(&Registry());
  }
  return *query_filters_use_case_;
}

const tools::rest_service::Interface& Components::RestService() {
  if (!rest_service_) {
    rest_service_ = tools::rest_service::NewRestService(tools::validation::New(), Logger());
  }
  return *rest_service_;
}

const health_check::Handler& Components::HealthCheckHandler() {
  if (!health_check_handler_) health_check_handler_ = health_check::NewHandler();
  return *health_check_handler_;
}

const discovery_api::Handler& Components::DiscoveryHandler() {
  if (!discovery_handler_) {
    discovery_handler_ = discovery_api::NewHandler(&DiscoveryUseCase(), &RestService());
  }
  return *discovery_handler_;
}

const query_filters_api::Handler& Components::QueryFiltersHandler() {
  if (!query_filters_handler_) {
    query_filters_handler_ = query_filters_api::NewHandler(&RestService(), &QueryFiltersUseCase());
  }
  return *query_filters_handler_;
}

const prometheus_api::Handler& Components::PrometheusHandler() {
  if (!prometheus_handler_) {
    prometheus_handler_ = prometheus_api::NewHandler(&DiscoveryUseCase(), &Logger());
  }
  return *prometheus_handler_;
}

api_http::Server& Components::HttpServer(unsigned threads) {
  if (!http_server_) {
    auto router = api_http::NewRouter({
        .config = &config_,
        .logger = &Logger(),
        .health_check_handler = &HealthCheckHandler(),
        .discovery_handler = &DiscoveryHandler(),
        .query_filters_handler = &QueryFiltersHandler(),
        .prometheus_handler = &PrometheusHandler(),
    });
    tools::http_server::Options options = api_http::ServerOptions(config_);
    options.threads = threads;
    http_server_ =
        std::make_unique<api_http::Server>(std::move(router), std::move(options), Logger());
  }
  return *http_server_;
}

}  // namespace discovery::cmd
