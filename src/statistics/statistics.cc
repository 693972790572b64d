#include "src/statistics/statistics.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/statistics/self_process.h"
#include "tools/rest/server_errors/server_errors.h"
#include "tools/tracing/tracing.h"

namespace discovery::statistics {
namespace {

namespace asio = boost::asio;
namespace errors = tools::errors;
namespace metrics = tools::metrics;
using app_models::StatDesc;

// A gauge's family: the exposed name is the namespace, "_" and the name.
struct Family {
  std::string_view name_space;
  std::string_view name;
  std::string_view help;
};
constexpr Family kCpu{"cpu", "usage", "cpu usage"};
constexpr Family kMemory{"memory", "usage", "memory usage"};
constexpr Family kWsConnections{"ws", "num_of_connections", "number of websocket connections"};
constexpr Family kRequestTime{"request_time", "average", "request average time ms."};
constexpr Family kRequestCount{"request", "count", "count request"};

constexpr std::string_view kServiceLabel = "service";
constexpr std::string_view kStatusLabel = "status";
constexpr std::string_view kSuccess = "success";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kTotalStatus = "total";

constexpr std::string_view kConstructionTracer = "cmd";
constexpr std::string_view kConstructionSpan = "Run";

constexpr std::string_view kNewProcessFailed = "statistics_service NewService NewProcess failed";
constexpr std::string_view kRegisterNetworkMetrics = "Register network metrics";
constexpr std::string_view kEmptyServiceName =
    "statistics_service Service addHardwareMetric failed: empty service name";

// Deadlines of the queries; scopes with no deadline of their own.
tools::CancellableContext QueryScope(std::chrono::nanoseconds timeout) {
  return tools::context::WithTimeout(
      tools::context::Background(),
      std::chrono::duration_cast<tools::Context::Clock::duration>(timeout));
}

// The processor and memory gauges of every service, one row per name: the name and two figures,
// where a gauge of its own for each cost its shape, help text, label copy and registry key (1.2 KB
// per module). The two families share the rows and are read from them when a scrape writes them,
// in name order, which is the order a scrape sorts them into.
class ServiceGauges final : public metrics::Collector,
                            public std::enable_shared_from_this<ServiceGauges> {
 public:
  // False when the name has its row already.
  bool Add(std::string_view name) {
    std::unique_lock lock(mutex_);
    return rows_.try_emplace(std::string(name)).second;
  }

  void Remove(std::string_view name) {
    std::unique_lock lock(mutex_);
    if (auto row = rows_.find(name); row != rows_.end()) rows_.erase(row);
  }

  // Nothing for a name without a row.
  void Set(std::string_view name, const StatDesc& stats) {
    std::shared_lock lock(mutex_);
    auto row = rows_.find(name);
    if (row == rows_.end()) return;
    row->second.cpu.store(stats.cpu, std::memory_order_relaxed);
    row->second.memory.store(stats.memory, std::memory_order_relaxed);
  }

  std::vector<metrics::Desc> Describe() const override { return {DescOf(kCpu), DescOf(kMemory)}; }

  tools::Status Collect(std::vector<metrics::MetricFamily>& out) const override {
    for (const Column& column : columns_) {
      metrics::Desc desc = DescOf(column.family);
      out.push_back(
          {.name = std::move(desc.name),
           .help = std::move(desc.help),
           .type = metrics::Type::kGauge,
           .source = std::shared_ptr<const metrics::SeriesSource>(shared_from_this(), &column)});
    }
    return {};
  }

 private:
  struct Row {
    std::atomic<double> cpu{0};
    std::atomic<double> memory{0};
  };
  using Rows = std::map<std::string, Row, std::less<>>;

  // One family's figures over the rows; a cursor holds the table's shared lock.
  struct Column final : metrics::SeriesSource {
    Column(const ServiceGauges& table, const Family& family, std::atomic<double> Row::*figure)
        : table(table), family(family), figure(figure) {}

    std::unique_ptr<metrics::SeriesCursor> Open() const override {
      return std::make_unique<Cursor>(*this);
    }

    const ServiceGauges& table;
    const Family& family;
    std::atomic<double> Row::*figure;
  };

  class Cursor final : public metrics::SeriesCursor {
   public:
    explicit Cursor(const Column& column)
        : column_(column), lock_(column.table.mutex_), at_(column.table.rows_.begin()) {}

    bool Next(metrics::Series& out) override {
      if (at_ == column_.table.rows_.end()) return false;
      out.labels.resize(1);
      out.labels[0].name = kServiceLabel;
      out.labels[0].value = at_->first;
      out.value = (at_->second.*column_.figure).load(std::memory_order_relaxed);
      ++at_;
      return true;
    }

   private:
    const Column& column_;
    std::shared_lock<std::shared_mutex> lock_;
    Rows::const_iterator at_;
  };

  static metrics::Desc DescOf(const Family& family) {
    return {.name = metrics::FullName(family.name_space, "", family.name),
            .help = std::string(family.help),
            .type = metrics::Type::kGauge,
            .label_names = {std::string(kServiceLabel)}};
  }

  mutable std::shared_mutex mutex_;
  Rows rows_;
  // A family's source keeps the whole table alive (it points into it).
  const Column columns_[2] = {{*this, kCpu, &Row::cpu}, {*this, kMemory, &Row::memory}};
};

class Collector final : public Service {
 public:
  Collector(std::shared_ptr<metrics::Registerer> registry, services_storage::Interface* store,
            const remote_service::Interface* probe, Options options)
      : registry_(std::move(registry)),
        store_(store),
        probe_(probe),
        logger_(*options.logger),
        options_(std::move(options)) {
    // The construction's lines carry a trace of their own.
    auto [ctx, span] = tools::tracing::GetTracer(kConstructionTracer)
                           .Start(tools::context::Background(), std::string(kConstructionSpan));
    auto self = SelfProcess::Open(options_.proc_root, ::getpid());
    if (self) {
      self_.emplace(std::move(*self));
    } else {
      logger_.ErrorlnWithCtx(ctx, kNewProcessFailed);
    }
    Enlist(ctx, gauges_);
    AddService(ctx, kTotalService);
    AddService(ctx, kSelfService);

    logger_.InfolnWithCtx(ctx, kRegisterNetworkMetrics);
    const metrics::Labels gateway = {{std::string(kServiceLabel), std::string(kGatewayService)}};
    ws_connections_ = Register(ctx, kWsConnections, gateway);
    network_avg_time_ = Register(ctx, kRequestTime, gateway);
    auto count = [&](std::string_view status) {
      metrics::Labels labels = gateway;
      labels.push_back({std::string(kStatusLabel), std::string(status)});
      return Register(ctx, kRequestCount, labels);
    };
    network_success_request_ = count(kSuccess);
    network_failed_request_ = count(kFailed);
    network_total_request_ = count(kTotalStatus);
    span->End();
  }

  asio::awaitable<void> DoServicesStats(tools::Context ctx) override {
    {
      // Records removed from here on may still be among those read below.
      std::lock_guard lock(mutex_);
      forgotten_.clear();
    }
    Pass pass;
    // The store holds about as many records as in the last pass: one allocation, not a doubling
    // vector that holds twice what it needs and copies itself as it grows.
    pass.targets.reserve(last_targets_ + last_targets_ / 16);
    pass.text.reserve(last_text_ + last_text_ / 16);
    const bool modules = !options_.queries_modules || options_.queries_modules();
    if (auto read = ReadTargets(ctx, pass, modules); !read) {
      logger_.ErrorfWithCtx(ctx, "statistics_service Service DoServicesStats List failed: {}",
                            read.error().Text());
      co_return;
    }

    last_targets_ = pass.targets.size();
    last_text_ = pass.text.size();
    if (!pass.dropped.empty()) {
      std::lock_guard lock(mutex_);
      for (const std::string& name : pass.dropped) gauges_->Remove(name);
    }

    // In the store's order, as one module after another would be seen: gauges for new names and
    // the own figures. The queries then run concurrently, and their outcomes are published in
    // this order again, so the sums add up in the same order.
    for (size_t i = 0; i < pass.targets.size(); ++i) {
      Target& target = pass.targets[i];
      if (pass.Name(target) == kSelfService) {
        target.stats = MeasureSelf(ctx);
        continue;
      }
      // A nameless module can have no gauges: it is neither queried nor counted.
      if (!AddService(ctx, pass.Name(target))) continue;
      pass.queries.push_back(i);
    }
    co_await QueryAll(pass);

    Total total;
    {
      std::lock_guard lock(mutex_);
      for (const Target& target : pass.targets) {
        if (target.error) {
          logger_.ErrorfWithCtx(
              ctx,
              "statistics_service Service DoHardwareStats DoStatsDefault failed for service {}: {}",
              pass.Name(target), target.error->Text());
        } else if (target.stats && !forgotten_.contains(pass.Name(target))) {
          PublishLocked(pass.Name(target), *target.stats, total);
        }
      }
      SetLocked(kTotalService, StatDesc{.cpu = total.cpu, .memory = total.memory});
    }
  }

  void DoStatsIsSelf(const tools::Context& ctx, Total& total) override {
    StatDesc stats = MeasureSelf(ctx);
    std::lock_guard lock(mutex_);
    PublishLocked(kSelfService, stats, total);
  }

  asio::awaitable<tools::Status> DoStatsDefault(app_models::Service module, Total& total) override {
    auto stats = co_await Query(module.back_url);
    if (!stats) co_return tools::Fail(stats.error());
    std::lock_guard lock(mutex_);
    PublishLocked(module.name, *stats, total);
    co_return tools::Status{};
  }

  asio::awaitable<tools::Status> DoStatsIsGateway(app_models::Service module,
                                                  Total& total) override {
    auto [ctx, cancel] = QueryScope(options_.query_timeout);
    auto stats = co_await probe_->GetStatsGateway(ctx, module.back_url);
    cancel();
    if (!stats) {
      co_return tools::Fail(errors::Wrap(stats.error(), std::string(kDoStatsIsGatewayFailed)));
    }
    std::lock_guard lock(mutex_);
    PublishLocked(module.name, StatDesc{.cpu = stats->cpu, .memory = stats->memory}, total);
    network_total_request_->Set(stats->network_total_request);
    network_success_request_->Set(stats->network_success_request);
    network_failed_request_->Set(stats->network_failed_request);
    network_avg_time_->Set(stats->network_avg_time);
    ws_connections_->Set(stats->ws_connections);
    co_return tools::Status{};
  }

  void Forget(std::string_view name) override {
    std::lock_guard lock(mutex_);
    forgotten_.emplace(name);
    if (name == kTotalService || name == kSelfService) return;
    gauges_->Remove(name);
  }

 private:
  // What a pass keeps of one record, and what it learnt: the module's figures, or why it has none.
  // The name and back URL (empty for the service itself) are read from the pass's text.
  struct Target {
    uint32_t name_size = 0;
    uint32_t back_url_size = 0;
    size_t at = 0;  // where the name starts in the text; the back URL follows it
    std::optional<StatDesc> stats;
    std::unique_ptr<tools::Error> error;
  };
  // The names and back URLs of all targets are kept in one text: a pass over many modules makes
  // a few large allocations, not two small strings a module that outlive the pass's other
  // allocations in the heap's small-object lists.
  struct Pass {
    std::string text;
    std::vector<Target> targets;
    std::vector<size_t> queries;  // indexes of the targets to query, in order
    size_t next = 0;              // the next of `queries` to start
    // Modules whose gauges go: those of a pass that queries the service itself only.
    std::vector<std::string> dropped;

    void Add(std::string_view name, std::string_view back_url) {
      targets.push_back({.name_size = static_cast<uint32_t>(name.size()),
                         .back_url_size = static_cast<uint32_t>(back_url.size()),
                         .at = text.size()});
      text.append(name).append(back_url);
    }
    std::string_view Name(const Target& target) const {
      return std::string_view(text).substr(target.at, target.name_size);
    }
    std::string_view BackUrl(const Target& target) const {
      return std::string_view(text).substr(target.at + target.name_size, target.back_url_size);
    }
  };

  // The records a pass looks at, in the store's order. The list's filter reads the two fields a
  // pass needs in place and keeps no record: a copy of every whole record held 0.27 KB per module
  // for as long as the pass ran.
  tools::Status ReadTargets(const tools::Context& ctx, Pass& pass, bool modules) const {
    auto listed =
        store_->List(app_models::UserContext{ctx},
                     {.filter = [&](const app_models::Service& record) -> tools::Result<bool> {
                       if (record.name == kSelfService) {
                         pass.Add(record.name, {});
                       } else if (!modules) {
                         pass.dropped.push_back(record.name);
                       } else if (record.status != app_models::status::Down) {
                         // A deregistered module keeps the gauges it has and is asked nothing: it
                         // said it is gone, and its back URL may meanwhile lead anywhere.
                         pass.Add(record.name, record.back_url);
                       }
                       return false;
                     }});
    if (!listed) return tools::Fail(listed.error());
    return {};
  }

  asio::awaitable<tools::Result<StatDesc>> Query(std::string back_url) const {
    auto [ctx, cancel] = QueryScope(options_.query_timeout);
    auto stats = co_await probe_->GetStats(ctx, std::move(back_url));
    cancel();
    if (!stats)
      co_return tools::Fail(errors::Wrap(stats.error(), std::string(kDoStatsDefaultFailed)));
    co_return *stats;
  }

  // Runs the pass's queries, at most max_in_flight at once, on the caller's executor (which runs
  // one handler at a time, so the workers share the pass without a lock).
  asio::awaitable<void> QueryAll(Pass& pass) {
    size_t workers = std::min(std::max<size_t>(options_.max_in_flight, 1), pass.queries.size());
    if (workers == 0) co_return;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
    size_t running = workers;
    std::exception_ptr failure;
    for (size_t w = 0; w < workers; ++w) {
      asio::co_spawn(executor, Worker(pass), [&](std::exception_ptr thrown) {
        if (thrown && !failure) failure = thrown;
        if (--running == 0) all_done.cancel();
      });
    }
    boost::system::error_code cancelled;
    if (running > 0) {
      co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
    if (failure) std::rethrow_exception(failure);
  }

  asio::awaitable<void> Worker(Pass& pass) {
    while (pass.next < pass.queries.size()) {
      Target& target = pass.targets[pass.queries[pass.next++]];
      auto stats = co_await Query(std::string(pass.BackUrl(target)));
      if (stats) {
        target.stats = *stats;
      } else {
        target.error = std::make_unique<tools::Error>(std::move(stats.error()));
      }
    }
  }

  // The own figures; 0 and 0 when they cannot be measured.
  StatDesc MeasureSelf(const tools::Context& ctx) {
    auto measured = GetSelfHardwareStats(ctx);
    if (measured) return *measured;
    logger_.ErrorfWithCtx(
        ctx, "statistics_service Service DoStatsIsSelf getSelfHardwareStats failed: {}",
        measured.error().Text());
    return {};
  }

  tools::Result<StatDesc> GetSelfHardwareStats(const tools::Context& ctx) {
    std::lock_guard lock(self_mutex_);
    if (!self_) {
      return tools::Fail(
          tools::server_errors::NewServiceError(tools::server_errors::kInternalServerError, "",
                                                errors::New(std::string(kNoSelfProcess))));
    }
    StatDesc stats;
    if (auto cpu = self_->CpuPercent()) {
      stats.cpu = *cpu;
    } else {
      logger_.ErrorfWithCtx(ctx,
                            "statistics_service Sevice getSelfHardwareStats Percent failed: {}",
                            cpu.error().Text());
    }
    auto memory = self_->MemoryPercent();
    if (!memory) return tools::Fail(errors::Wrap(memory.error(), std::string(kSelfMemoryFailed)));
    stats.memory = *memory;
    return stats;
  }

  // Makes the two gauges of a service the first time its name is seen. False for an empty name,
  // which gets none.
  bool AddService(const tools::Context& ctx, std::string_view name) {
    if (name.empty()) {
      logger_.ErrorlnWithCtx(ctx, kEmptyServiceName);
      return false;
    }
    std::lock_guard lock(mutex_);
    if (forgotten_.contains(name)) return false;  // removed during this pass
    if (gauges_->Add(name)) logger_.InfofWithCtx(ctx, "Register metrics for service {}", name);
    return true;
  }

  // A gauge that the registry refuses is still kept and set, just not exposed.
  std::shared_ptr<metrics::Gauge> Register(const tools::Context& ctx, const Family& family,
                                           metrics::Labels labels) {
    auto gauge = metrics::NewGauge({.name = metrics::FullName(family.name_space, "", family.name),
                                    .help = std::string(family.help),
                                    .const_labels = std::move(labels)});
    Enlist(ctx, gauge);
    return gauge;
  }

  void Enlist(const tools::Context& ctx, std::shared_ptr<metrics::Collector> collector) {
    if (auto registered = registry_->Register(std::move(collector)); !registered) {
      logger_.ErrorfWithCtx(ctx, "statistics_service Sevice registerMetric Register failed {}",
                            registered.error().Text());
    }
  }

  void SetLocked(std::string_view name, const StatDesc& stats) { gauges_->Set(name, stats); }

  void PublishLocked(std::string_view name, const StatDesc& stats, Total& total) {
    SetLocked(name, stats);
    total.cpu += stats.cpu;
    total.memory += stats.memory;
  }

  const std::shared_ptr<metrics::Registerer> registry_;
  services_storage::Interface* const store_;
  const remote_service::Interface* const probe_;
  const tools::logging::CtxLogger& logger_;
  const Options options_;

  std::mutex self_mutex_;
  std::optional<SelfProcess> self_;

  // Guards the names forgotten and every change of the gauges; scrapes read the gauges without it.
  std::mutex mutex_;
  const std::shared_ptr<ServiceGauges> gauges_ = std::make_shared<ServiceGauges>();
  size_t last_targets_ = 0;  // records read by the last pass (passes never overlap)
  size_t last_text_ = 0;     // bytes of names and back URLs it read
  // Names removed from the store since the current pass began.
  std::set<std::string, std::less<>> forgotten_;
  std::shared_ptr<metrics::Gauge> network_avg_time_;
  std::shared_ptr<metrics::Gauge> network_failed_request_;
  std::shared_ptr<metrics::Gauge> network_success_request_;
  std::shared_ptr<metrics::Gauge> network_total_request_;
  std::shared_ptr<metrics::Gauge> ws_connections_;
};

}  // namespace

std::shared_ptr<metrics::Registry> NewRegistry() { return std::make_shared<metrics::Registry>(); }

std::unique_ptr<Service> NewService(std::shared_ptr<metrics::Registerer> registry,
                                    services_storage::Interface* store,
                                    const remote_service::Interface* probe, Options options) {
  if (!registry || store == nullptr || probe == nullptr || options.logger == nullptr) {
    throw tools::Panic("is nil!");
  }
  return std::make_unique<Collector>(std::move(registry), store, probe, std::move(options));
}

}  // namespace discovery::statistics
