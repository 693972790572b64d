// The component container: every component of the service is built at most once, on the first
// request for it or for anything that needs it, and the same instance is shared by all that need
// it. What start-up never requests is never built. Used from the start-up thread only.
#pragma once

#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "src/access_control/access_control.h"
#include "src/api/http/discovery_api/discovery_api.h"
#include "src/api/http/health_check/health_check.h"
#include "src/api/http/prometheus_api/prometheus_api.h"
#include "src/api/http/query_filters_api/query_filters_api.h"
#include "src/api/http/server.h"
#include "src/background_tasks/statistic_get_task.h"
#include "src/config/config.h"
#include "src/remote_service/remote_service.h"
#include "src/repository/in_memory_storage.h"
#include "src/service_registry/service_registry.h"
#include "src/services_storage/services_storage.h"
#include "src/statistics/statistics.h"
#include "src/use_cases/discovery/discovery.h"
#include "src/use_cases/query_filters/query_filters.h"
#include "src/watch/watch.h"
#include "tools/logging/system_logger/system_logger.h"
#include "tools/metrics/metrics.h"
#include "tools/rabbitmq/connection.h"
#include "tools/rabbitmq/logs_producer/logs_producer.h"
#include "tools/remote/remote.h"
#include "tools/rest/rest_service/rest_service.h"

namespace discovery::cmd {

// The name of the record each instance keeps of itself.
inline constexpr std::string_view kSelfName = "discovery";
// The values of store.backend.
inline constexpr std::string_view kMemoryBackend = "memory";
inline constexpr std::string_view kEtcdBackend = "etcd";

class Components {
 public:
  // `config` must outlive the components (the run frees neither). Components take the system
  // logger that is installed when they are built: those built after the logger's full stage
  // ship their records to the broker.
  explicit Components(const config::Config& config);
  // The run never destroys its components; tests do, and the background thread stops first.
  ~Components();
  Components(const Components&) = delete;
  Components& operator=(const Components&) = delete;

  services_storage::Interface& Store();
  // The feed of the store's changes: numbered by the clock with the memory backend, by etcd's
  // revisions with "etcd". Its wake-ups run on BackgroundExecutor().
  watch::ChangeFeed& Feed();
  // The broker connection, dialled on first request with the rabbit_mq settings; it redials by
  // itself when it breaks. Fails with "di - provideRabbit Dial failed" when the first dial fails.
  tools::Result<std::shared_ptr<tools::rabbitmq::Connection>> BrokerConnection();
  // The log shipping on the broker connection: the system logger's broker output queues into it.
  tools::Result<std::shared_ptr<tools::logs_producer::LogsPublisher>> LogsPublisher();
  // One thread with an event loop for the service's own timers: the heartbeat listeners.
  // Started on first request, runs until the process ends.
  boost::asio::io_context::executor_type BackgroundExecutor();
  // One thread with an event loop for the statistics task and its module queries, at a lower
  // scheduling priority (the process's nice value plus kStatisticsNice): when the processors are
  // busy, serving requests and expiring heartbeats come first and a statistics pass takes longer.
  // Started on first request, runs until the process ends.
  boost::asio::io_context::executor_type StatisticsExecutor();
  static constexpr int kStatisticsNice = 10;
  // What the outbound client may read and reach, from the remote settings. Fails when
  // remote.allowed_networks does not parse; the run checks it before it builds anything.
  tools::Result<tools::remote::NetworkOptions> OutboundNetwork();
  // The pseudonym in the Via entries of every request the service sends, "discovery-" and 16
  // hexadecimal digits drawn once per process; the router refuses requests that carry it.
  static const std::string& ViaReceivedBy();
  // The shared outbound client. Aborts (Panic) when OutboundNetwork fails.
  std::shared_ptr<const tools::remote::HTTPClientService> HttpClient();
  remote_service::Interface& ProbeClient();
  // The memory registry, or with store.backend "etcd" the cluster's (built by JoinCluster).
  service_registry::Interface& Registry();
  // With store.backend "etcd": builds the etcd client, this instance's copy of the registry, the
  // statistics election and the cluster's registry; loads the copy (bounded by the dial
  // time-out per member) and starts following etcd and the election on BackgroundExecutor().
  // Fails on settings that do not work and when etcd does not answer. Nothing with "memory".
  tools::Status JoinCluster(const tools::Context& run_scope);
  // Whether reads may come from a copy that is behind: with "etcd", while its watch is broken.
  bool Stale() const;
  discovery_use_cases::Interface& DiscoveryUseCase();
  query_filters_use_cases::Interface& QueryFiltersUseCase();
  const tools::rest_service::Interface& RestService();
  const health_check::Handler& HealthCheckHandler();
  const discovery_api::Handler& DiscoveryHandler();
  const query_filters_api::Handler& QueryFiltersHandler();
  const prometheus_api::Handler& PrometheusHandler();
  // The statistics gauges' registry, shared by the collector and the router's GET /metrics.
  std::shared_ptr<tools::metrics::Registry> MetricsRegistry();
  statistics::Service& StatisticsService();
  // Runs on StatisticsExecutor(), with the probe client's queries.
  background_tasks::StatisticGetTask& StatisticGetTask();
  // The bearer tokens of auth.tokens_file, read on first request; null when auth.enabled is
  // false. Fails when the file is missing or does not parse; the run checks it before it builds
  // anything.
  tools::Result<access_control::Tokens*> AccessTokens();
  // The certificate and key of http.tls, loaded on first request; null when the service serves
  // plain HTTP. Fails when only one file is set or the pair does not load; the run checks it
  // before it builds anything. SIGHUP reloads the pair (Reload()).
  tools::Result<std::shared_ptr<tools::http_server::TlsCredentials>> Tls();
  // The HTTP server with the router and every handler behind it. Its connections run on one
  // thread per CPU the process may use (Options::threads left at zero).
  http_api::Server& HttpServer();

 private:
  struct Background {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io);
    std::thread thread;
    // Runs `io` on a thread of its own at the process's nice value plus `nice_increment`.
    void Start(int nice_increment);
  };

  static const tools::system_logger::SystemLogger& Logger() {
    return tools::system_logger::Logger();
  }

  // What a cluster member has besides the components above.
  struct Cluster;

  const config::Config& config_;
  std::unique_ptr<watch::ChangeFeed> feed_;
  std::unique_ptr<services_storage::Interface> store_;
  repository::Replica* replica_ = nullptr;  // store_, with the etcd backend
  std::unique_ptr<Cluster> cluster_;
  std::shared_ptr<tools::rabbitmq::Connection> broker_connection_;
  std::shared_ptr<tools::logs_producer::LogsPublisher> logs_publisher_;
  std::unique_ptr<Background> background_;
  std::unique_ptr<Background> statistics_loop_;
  std::shared_ptr<const tools::remote::HTTPClientService> http_client_;
  std::unique_ptr<remote_service::Interface> probe_client_;
  std::unique_ptr<service_registry::Interface> registry_;
  std::unique_ptr<discovery_use_cases::Interface> discovery_use_case_;
  std::unique_ptr<query_filters_use_cases::Interface> query_filters_use_case_;
  std::unique_ptr<tools::rest_service::Interface> rest_service_;
  std::unique_ptr<health_check::Handler> health_check_handler_;
  std::unique_ptr<discovery_api::Handler> discovery_handler_;
  std::unique_ptr<query_filters_api::Handler> query_filters_handler_;
  std::unique_ptr<prometheus_api::Handler> prometheus_handler_;
  std::unique_ptr<access_control::Tokens> access_tokens_;
  std::optional<tools::Result<std::shared_ptr<tools::http_server::TlsCredentials>>> tls_;
  std::unique_ptr<http_api::Server> http_server_;
  std::shared_ptr<tools::metrics::Registry> metrics_registry_;
  std::unique_ptr<statistics::Service> statistics_service_;
  std::unique_ptr<background_tasks::StatisticGetTask> statistic_get_task_;
};

}  // namespace discovery::cmd
