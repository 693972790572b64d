/*
 * Builds the parts of the running service on first request and keeps them, each getter asking the
 * other getters for what it needs: the HTTP server pulls in the handlers, they the use cases, and
 * these the registry with its store and probe client. The getters take no lock, so first calls
 * belong on the starting thread. With the etcd backend, JoinCluster has to succeed before Registry
 * or HttpServer is asked for, because it is what creates the registry. Background work runs on two
 * threads, one general and one for statistics, which the destructor stops.
 */
#include "src/cmd/components.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "src/api/http/router.h"
#include "src/cluster/cluster_registry.h"
#include "src/cmd/cmd.h"
#include "src/repository/in_memory_storage.h"
#include "tools/etcd/etcd.h"
#include "tools/rest/validation/validation.h"
#include "tools/text/text.h"

namespace discovery::cmd {
namespace {

// The outbound client never logs its exchanges with the statistics path of the service itself.
constexpr std::string_view kUnloggedOutboundPath = "/metrics";

constexpr std::string_view kProvideRabbitFailed = "di - provideRabbit Dial failed";
constexpr std::string_view kRedialFailed = "di provideRabbit Dial failed";
constexpr std::string_view kAllowedNetworksInvalid =
    "di provideHttpClient remote.allowed_networks is invalid";

// The prefix of the Via pseudonym: the service's name.
constexpr std::string_view kViaPrefix = "discovery-";

// remote.max_body_size in bytes: MiB, 1 for 0 or less, cut to what 64 bits hold.
int64_t MaxBodyBytes(int64_t mebibytes) {
  // The largest count of MiB whose byte value still fits: 2^43 - 1. Cutting before the shift keeps
  // the shift from overflowing; a setting of 4 gives 4194304 and one of -3 gives 1048576.
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max() >> 20;
  return std::min(mebibytes <= 0 ? 1 : mebibytes, kLargest) << 20;
}

// User, password and virtual host travel as fields of their own, so any character works in them.
tools::rabbitmq::DialConfig BrokerDialConfig(const config::Config::RabbitMQ& settings) {
  return {.host = settings.host,
          .port = settings.port,
          .user = settings.user,
          .password = settings.password,
          .vhost = settings.vhost};
}

}  // namespace

// The election and the copy hold plain pointers to the client. Members are destroyed in reverse
// order, so the client has to stay declared first to outlive them.
struct Components::Cluster {
  std::unique_ptr<tools::etcd::Client> client;
  std::unique_ptr<cluster::Election> election;
  std::unique_ptr<cluster::LocalCopy> copy;
  cluster::ClusterRegistry* registry = nullptr;  // owned by registry_
};

Components::Components(const config::Config& config) : config_(config) {}

Components::~Components() {
  // Both threads are joined before any member is destroyed, since their jobs use the members
  // through plain pointers. stop() makes run() return without waiting for the work still queued,
  // so pending jobs are dropped rather than finished.
  for (auto* loop : {&statistics_loop_, &background_}) {
    // A loop nobody asked for was never created and has no thread to join.
    if (!*loop) continue;
    (*loop)->work.reset();
    (*loop)->io.stop();
    (*loop)->thread.join();
  }
}

watch::ChangeFeed& Components::Feed() {
  if (!feed_) {
    feed_ = std::make_unique<watch::ChangeFeed>(watch::ChangeFeedOptions{
        .executor = BackgroundExecutor(),
        .numbered_elsewhere = config_.store.backend == kEtcdBackend});
  }
  return *feed_;
}

// With etcd the store is a replica that the cluster's copy fills. replica_ keeps a second,
// non-owning pointer of the concrete type for JoinCluster, while store_ owns the object.
services_storage::Interface& Components::Store() {
  if (!store_) {
    if (config_.store.backend == kEtcdBackend) {
      auto replica = repository::NewInMemoryReplica(&Feed());
      replica_ = replica.get();
      store_ = std::move(replica);
    } else {
      store_ = repository::NewInMemoryServicesStorage({.feed = &Feed()});
    }
  }
  return *store_;
}

// Checks the settings, connects to etcd, wires the cluster parts together and returns once the
// local copy is loaded. It waits for work on the background loop, so calling it from that loop
// would block forever.
tools::Status Components::JoinCluster(const tools::Context& run_scope) {
  const config::Config::Store& settings = config_.store;
  if (settings.backend == kMemoryBackend) return {};
  // Store() takes every value other than "etcd" for memory, so a misspelt backend is turned down
  // here.
  if (settings.backend != kEtcdBackend) {
    return tools::Fail(tools::errors::New(
        fmt::format("store.backend is \"{}\": it is \"memory\" or \"etcd\"", settings.backend)));
  }
  std::vector<std::string> endpoints;
  // Splits at commas and skips blank pieces. For "a:1, b:2" the first turn finds the comma at 3,
  // keeps "a:1" and leaves " b:2"; the second finds no comma, takes the rest, trims it to "b:2"
  // and ends with nothing left.
  for (std::string_view rest = settings.etcd.endpoints; !rest.empty();) {
    size_t comma = std::min(rest.find(','), rest.size());
    std::string_view endpoint = tools::text::TrimSpace(rest.substr(0, comma));
    if (!endpoint.empty()) endpoints.emplace_back(endpoint);
    // After the last piece, comma + 1 is one past the end, and remove_prefix must not be given
    // more than the size.
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
  if (endpoints.empty()) {
    return tools::Fail(tools::errors::New(
        "store.backend is \"etcd\" and store.etcd.endpoints names no etcd member"));
  }
  if (settings.etcd.prefix.empty()) {
    return tools::Fail(tools::errors::New("store.etcd.prefix is empty"));
  }
  // In seconds; zero and negative settings count as 1.
  auto dial_timeout = std::chrono::seconds(std::max<int64_t>(settings.etcd.dial_timeout, 1));
  auto client = tools::etcd::Client::New(
      {.endpoints = endpoints,
       .dial_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(dial_timeout)});
  if (!client) {
    return tools::Fail(tools::errors::Wrap(client.error(), "store.etcd.endpoints"));
  }

  cluster_ = std::make_unique<Cluster>();
  // The callbacks below capture this reference. It names the object on the heap that cluster_
  // owns, not a local, so they can use it after this method has returned.
  Cluster& parts = *cluster_;
  parts.client = *std::move(client);
  cluster::Keys keys(settings.etcd.prefix);
  std::string self_name = std::string(kSelfName);
  // The random pseudonym in the candidate's name tells apart instances that are configured with
  // the same host and port. The round callback reads parts.registry when it runs, and the election
  // is not started until that pointer is set.
  parts.election = std::make_unique<cluster::Election>(
      parts.client.get(), keys.Leader(),
      cluster::ElectionOptions{
          .candidate =
              fmt::format("{}:{} ({})", config_.http.host, config_.http.port, ViaReceivedBy()),
          .logger = &Logger(),
          .round = [&parts](bool) { parts.registry->PersistExpired(); },
      });
  // Has to come after the election is created: StatisticsService looks at cluster_ once, when it
  // is built, and takes the election from there. Built earlier, it would collect on every
  // instance.
  statistics::Service* statistics = &StatisticsService();
  Store();  // builds replica_, the store the copy fills
  parts.copy = std::make_unique<cluster::LocalCopy>(
      parts.client.get(), keys, replica_,
      cluster::LocalCopyOptions{
          .self_name = self_name,
          .logger = &Logger(),
          .expired = [&parts](std::string_view) { parts.registry->PersistExpired(); },
          .removed = [statistics](std::string_view name) { statistics->Forget(name); },
      });
  // The registry works on the same client, copy, replica and election as the parts above, all
  // through plain pointers.
  auto registry = cluster::NewClusterRegistry(parts.client.get(), parts.copy.get(), replica_,
                                              &ProbeClient(), parts.election.get(),
                                              {.keys = keys,
                                               .self_name = self_name,
                                               .executor = BackgroundExecutor(),
                                               .logger = &Logger(),
                                               .down_retention = config_.registry.down_retention});
  // Set before anything is spawned, because the callbacks of the election and the copy go through
  // this pointer without checking it.
  parts.registry = registry.get();
  registry_ = std::move(registry);

  // The copy is loaded before the service serves: it answers nothing it does not hold.
  auto [bounded, cancel] =
      tools::context::WithTimeout(run_scope, dial_timeout * (endpoints.size() + 1));
  // The time limit leaves one dial time-out for each endpoint and one more: with 5 seconds and
  // three endpoints, 20 seconds.
  std::promise<tools::Status> loaded;
  // The coroutine uses locals by reference, which works because this thread stays in get() until
  // Load has given its result.
  boost::asio::co_spawn(
      BackgroundExecutor(),
      [&]() -> boost::asio::awaitable<void> {
        loaded.set_value(co_await parts.copy->Load(bounded));
      },
      boost::asio::detached);
  tools::Status done = loaded.get_future().get();
  cancel();
  if (!done) {
    return tools::Fail(tools::errors::Wrap(
        done.error(), fmt::format("etcd at {} does not answer; the service does not start "
                                  "without its registry",
                                  settings.etcd.endpoints)));
  }
  // Following changes and standing for election begin only after a successful load, and both go on
  // under run_scope, not under the time limit of the load.
  boost::asio::co_spawn(BackgroundExecutor(), parts.copy->Follow(run_scope), boost::asio::detached);
  boost::asio::co_spawn(BackgroundExecutor(), parts.election->Run(run_scope),
                        boost::asio::detached);
  return {};
}

// Without a cluster there is no copy that could fall behind, so the answer is false.
bool Components::Stale() const { return cluster_ && cluster_->copy->Stale(); }

tools::Result<std::shared_ptr<tools::rabbitmq::Connection>> Components::BrokerConnection() {
  namespace rabbitmq = tools::rabbitmq;
  // Only a successful dial is kept; after a failure the next call dials again.
  if (!broker_connection_) {
    rabbitmq::DialConfig dial = BrokerDialConfig(config_.rabbit_mq);
    auto client = rabbitmq::Dial(dial);
    if (!client) {
      return tools::Fail(tools::errors::Wrap(client.error(), std::string(kProvideRabbitFailed)));
    }
    // The redial function holds its own copy of the settings, so it does not depend on this object
    // when it is called later.
    broker_connection_ = rabbitmq::NewConnection(
        *client, [dial]() -> tools::Result<std::shared_ptr<rabbitmq::ClientConnection>> {
          auto again = rabbitmq::Dial(dial);
          if (!again) {
            return tools::Fail(tools::errors::Wrap(again.error(), std::string(kRedialFailed)));
          }
          return again;
        });
  }
  return broker_connection_;
}

tools::Result<std::shared_ptr<tools::logs_producer::LogsPublisher>> Components::LogsPublisher() {
  if (!logs_publisher_) {
    auto connection = BrokerConnection();
    if (!connection) return tools::Fail(connection.error());
    auto logs = tools::logs_producer::NewLogsPublisher(*connection);
    if (!logs) return tools::Fail(logs.error());
    logs_publisher_ = *logs;
  }
  return logs_publisher_;
}

void Components::Background::Start(int nice_increment) {
  thread = std::thread([this, nice_increment] {
    if (nice_increment > 0) {
      // Linux keeps a nice value per thread: this one alone yields to the others. Lowering
      // needs no privilege; should it fail, the thread keeps the process's priority.
      const auto self = static_cast<id_t>(::gettid());
      // Read on this thread, so the increment adds to what it inherited: from 15, an increment of
      // 10 would give 25 and is cut to 19, the weakest priority Linux has.
      const int nice = getpriority(PRIO_PROCESS, self);
      (void)setpriority(PRIO_PROCESS, self, std::min(nice + nice_increment, 19));
    }
    // Returns when the destructor stops the loop, which lets the join there finish.
    io.run();
  });
}

boost::asio::io_context::executor_type Components::BackgroundExecutor() {
  if (!background_) {
    background_ = std::make_unique<Background>();
    background_->Start(0);
  }
  return background_->io.get_executor();
}

// A thread of its own, so that long statistics passes do not hold up the jobs on the background
// loop.
boost::asio::io_context::executor_type Components::StatisticsExecutor() {
  if (!statistics_loop_) {
    statistics_loop_ = std::make_unique<Background>();
    statistics_loop_->Start(kStatisticsNice);
  }
  return statistics_loop_->io.get_executor();
}

// Parses the settings anew on each call and returns a bad network list as an error; HttpClient
// turns that error into a panic.
tools::Result<tools::remote::NetworkOptions> Components::OutboundNetwork() {
  auto allowed = tools::remote::Networks::Parse(config_.remote.allowed_networks);
  if (!allowed) {
    return tools::Fail(tools::errors::Wrap(allowed.error(), std::string(kAllowedNetworksInvalid)));
  }
  return tools::remote::NetworkOptions{
      .max_body_size = MaxBodyBytes(config_.remote.max_body_size),
      .allowed_networks = std::move(*allowed),
      .ca_file = config_.remote.ca_file,
  };
}

const std::string& Components::ViaReceivedBy() {
  // Drawn once per process and never freed, so the reference stays valid during shutdown. A draw
  // of 0x2a gives "discovery-000000000000002a". The outbound client, the router and the election
  // candidate have to share this one value.
  static const std::string* const received_by = [] {
    std::random_device entropy;
    const uint64_t drawn = (uint64_t{entropy()} << 32) | entropy();
    return new std::string(fmt::format("{}{:016x}", kViaPrefix, drawn));
  }();
  return *received_by;
}

std::shared_ptr<const tools::remote::HTTPClientService> Components::HttpClient() {
  if (!http_client_) {
    auto network = OutboundNetwork();
    if (!network) throw tools::Panic(network.error().Text());
    // Copied out first, because the call below both reads the limit and moves *network, and the
    // order in which arguments are evaluated is not fixed.
    const int64_t max_body_size = network->max_body_size;
    http_client_ = tools::remote::NewHTTPClientService(
        {
            // Innermost: every hop that reaches the network carries the mark.
            tools::remote::WithVia(ViaReceivedBy()),
            tools::remote::WithLogger({
                .logger = &Logger(),
                .formatter = tools::remote::FormatOutgoingRequest,
                .skip_paths = {.all_statuses = {std::string(kUnloggedOutboundPath)}},
                .with_response = config_.log.with_response,
                .max_body_size = max_body_size,
            }),
            tools::remote::WithTraceInjection(),
        },
        std::move(*network));
  }
  return http_client_;
}

remote_service::Interface& Components::ProbeClient() {
  if (!probe_client_) probe_client_ = remote_service::NewClient(HttpClient());
  return *probe_client_;
}

service_registry::Interface& Components::Registry() {
  if (!registry_) {
    // With etcd, JoinCluster has already filled registry_, so getting here means it was not called
    // or did not get that far.
    if (config_.store.backend != kMemoryBackend) throw tools::Panic("the cluster is not joined");
    // A removed record takes its statistics gauges with it. The collector is made here, on the
    // starting thread, rather than first asked for by a removal on the background loop.
    std::function<void(std::string_view)> removed;
    // Without a retention period the callback stays empty and the collector is not created here.
    if (config_.registry.down_retention > 0) {
      removed = [statistics = &StatisticsService()](std::string_view name) {
        statistics->Forget(name);
      };
    }
    registry_ = service_registry::NewService(&Store(), &ProbeClient(),
                                             {.executor = BackgroundExecutor(),
                                              .logger = &Logger(),
                                              .down_retention = config_.registry.down_retention,
                                              .removed = std::move(removed)});
  }
  return *registry_;
}

discovery_use_cases::Interface& Components::DiscoveryUseCase() {
  if (!discovery_use_case_) discovery_use_case_ = discovery_use_cases::NewUseCase(&Registry());
  return *discovery_use_case_;
}

query_filters_use_cases::Interface& Components::QueryFiltersUseCase() {
  if (!query_filters_use_case_) {
    query_filters_use_case_ = query_filters_use_cases::NewUseCase(&Registry());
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
  if (!health_check_handler_) health_check_handler_ = health_check::NewHandler(kVersion);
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
    prometheus_handler_ =
        prometheus_api::NewHandler(&DiscoveryUseCase(), &Logger(), &RestService());
  }
  return *prometheus_handler_;
}

std::shared_ptr<tools::metrics::Registry> Components::MetricsRegistry() {
  if (!metrics_registry_) metrics_registry_ = statistics::NewRegistry();
  return metrics_registry_;
}

statistics::Service& Components::StatisticsService() {
  if (!statistics_service_) {
    // Left empty outside a cluster, where there is no election to ask.
    std::function<bool()> queries_modules;
    // In a cluster, the instance that holds the election collects for every instance.
    if (cluster_) {
      queries_modules = [election = cluster_->election.get()] { return election->Leader(); };
    }
    statistics_service_ = statistics::NewService(
        MetricsRegistry(), &Store(), &ProbeClient(),
        {.logger = &Logger(), .queries_modules = std::move(queries_modules)});
  }
  return *statistics_service_;
}

background_tasks::StatisticGetTask& Components::StatisticGetTask() {
  if (!statistic_get_task_) {
    background_tasks::StatisticGetTaskOptions options;
    // Zero or a negative period keeps the default of the options.
    if (config_.statistics.period > 0)
      options.period = std::chrono::seconds(config_.statistics.period);
    statistic_get_task_ = background_tasks::NewStatisticGetTask(&StatisticsService(), options);
  }
  return *statistic_get_task_;
}

// A null pointer is a success and means that access control is off; callers have to tell it from a
// failure. Tokens are opened once and owned here, and a failed attempt is not kept, so the next
// call tries again.
tools::Result<access_control::Tokens*> Components::AccessTokens() {
  if (!config_.auth.enabled) return nullptr;
  if (!access_tokens_) {
    if (config_.auth.tokens_file.empty()) {
      return tools::Fail(tools::errors::New("auth.enabled is true and auth.tokens_file is empty"));
    }
    auto opened = access_control::Tokens::Open(config_.auth.tokens_file);
    if (!opened) return tools::Fail(opened.error());
    access_tokens_ = std::move(*opened);
  }
  return access_tokens_.get();
}

// Returns a failure as a value, while HttpServer panics on it, so a caller that wants to report
// bad TLS settings has to ask here first.
tools::Result<std::shared_ptr<tools::http_server::TlsCredentials>> Components::Tls() {
  if (!tls_) tls_ = http_api::LoadTls(config_);
  return *tls_;
}

http_api::Server& Components::HttpServer() {
  if (!http_server_) {
    // The run has checked the tokens before: a failure here would serve without them.
    auto tokens = AccessTokens();
    if (!tokens) throw tools::Panic(tokens.error().Text());
    // The router gets plain pointers to parts owned by this object, which therefore has to outlive
    // it. The stale check is chosen now, from whether a cluster exists, and a cluster joined later
    // would not be noticed.
    auto router = http_api::NewRouter({
        .config = &config_,
        .logger = &Logger(),
        .health_check_handler = &HealthCheckHandler(),
        .discovery_handler = &DiscoveryHandler(),
        .query_filters_handler = &QueryFiltersHandler(),
        .prometheus_handler = &PrometheusHandler(),
        .rest_service = &RestService(),
        .metrics_registry = MetricsRegistry(),
        .via_received_by = ViaReceivedBy(),
        .tokens = *tokens,
        .stale = cluster_ ? std::function<bool()>([this] { return Stale(); }) : nullptr,
        .feed = &Feed(),
    });
    tools::http_server::Options options = http_api::ServerOptions(config_);
    auto tls = Tls();
    if (!tls) throw tools::Panic(tls.error().Text());
    options.tls = *tls;
    // Stored last, so if anything above panics no half-built server is kept.
    http_server_ =
        std::make_unique<http_api::Server>(std::move(router), std::move(options), Logger());
  }
  return *http_server_;
}

}  // namespace discovery::cmd
