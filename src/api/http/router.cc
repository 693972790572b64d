#include "src/api/http/router.h"

#include <algorithm>

#include "src/api/http/docs.h"
#include "src/api/http/events_api/events_api.h"
#include "src/api/http/middlewares/middlewares.h"
#include "src/api/http/pprof/pprof.h"
#include "src/api/http/runtime_metrics.h"
#include "src/api/http/ui/ui.h"
#include "src/api/http/watch_api/watch_api.h"
#include "tools/http/middleware/metrics.h"
#include "tools/http/middleware/recovery.h"
#include "tools/http/middleware/request_log.h"
#include "tools/http/swagger/swagger.h"
#include "tools/tracing/http_middleware.h"
#include "tools/tracing/span_context.h"

namespace discovery::http_api {
namespace {

namespace http = tools::http;

constexpr std::string_view kServerName = "discovery";

// The event stream's path, the one path that takes its token in the query (browsers' event
// streams send no Authorization field), and the query parameter that carries it.
constexpr std::string_view kEventsPath = "/api/v1/discovery/events";
constexpr std::string_view kTokenParam = "access_token";

// What each route needs of a request's bearer token when access control is on. The routes
// not listed (the configuration view, the profiling routes) need write on every module.
std::map<std::string, access_control::Need, std::less<>> AccessNeeds() {
  using access_control::Need;
  return {
      {"/api/health-check", Need::kNothing},
      {"/swagger/*any", Need::kNothing},
      // The dashboard's files hold no data: the page asks for a token and sends it with the API
      // requests it makes.
      {"/ui/*file", Need::kNothing},
      {"/api/v1/discovery/:name", Need::kReadSome},
      {"/api/v1/discovery", Need::kReadSome},
      {"/api/v1/discovery/events", Need::kReadSome},
      {"/api/v1/query-filters/:entity_type/values", Need::kReadSome},
      {"/api/v1/query-filters/:entity_type/columns", Need::kReadSome},
      {"/prometheus_targets", Need::kReadSome},
      {"/api/v1/prometheus/targets", Need::kReadSome},
      {"/api/module/v1/discovery", Need::kWriteSome},
      {"/api/module/v1/discovery/:id", Need::kWriteSome},
      {"/api/module/v1/discovery/:name", Need::kWriteSome},
      {"/metrics", Need::kReadAll},
      {"/metrics_v2", Need::kReadAll},
  };
}

// GET /api/module/v1/config: the configuration never changes while the process runs.
http::Handler ConfigHandler(const config::Config& cfg) {
  return
      [body = config::View(cfg).dump()](http::Request&, http::Response& response) -> http::Task<> {
        tools::rest_service::WriteJson(response, 200, body);
        co_return;
      };
}

// A handler method of a component that outlives the router, as a route's handler.
template <typename Component>
http::Handler Bind(const Component* component,
                   http::Task<> (Component::*method)(http::Request&, http::Response&) const) {
  return [component, method](http::Request& request, http::Response& response) {
    return (component->*method)(request, response);
  };
}

// A recovery report as info records of the system log, one per line without its line break; a
// line longer than kMaxReportPiece bytes (a request's header field may take up to 1 MiB) is cut
// into pieces of that size.
constexpr size_t kMaxReportPiece = 65536;
void LogReport(const tools::logging::Entry& logger, std::string_view report) {
  for (size_t start = 0; start < report.size();) {
    size_t end = std::min(report.find('\n', start), report.size());
    size_t piece_end = std::min(end, start + kMaxReportPiece);
    std::string_view piece = report.substr(start, piece_end - start);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    logger.Log(tools::logging::Level::kInfo, piece);
    start = piece_end == end ? end + 1 : piece_end;
  }
}

}  // namespace

const std::vector<std::string>& LogSkipPaths() {
  static const std::vector<std::string> paths = {
      "/api/v1/metrics",     "/api/health-check",          "/metrics_v2",
      "/prometheus_targets", "/api/v1/prometheus/targets", "/metrics"};
  return paths;
}

std::unique_ptr<tools::http_router::Router> NewRouter(const Deps& deps) {
  if (deps.config == nullptr || deps.logger == nullptr || deps.health_check_handler == nullptr ||
      deps.discovery_handler == nullptr || deps.query_filters_handler == nullptr ||
      deps.prometheus_handler == nullptr || deps.rest_service == nullptr) {
    throw tools::Panic("is nil!");
  }
  if (!deps.metrics_registry) throw tools::Panic("is nil!");
  const config::Config& cfg = *deps.config;
  const auto& logger = *deps.logger;

  auto router = std::make_unique<tools::http_router::Router>();

  router->Use(middlewares::TokenFromQuery(std::string(kEventsPath), std::string(kTokenParam)));
  router->Use(tools::tracing::ServerMiddleware(std::string(kServerName)));
  // The four HTTP metrics layers, in this order, between tracing and the request log.
  namespace http_middleware = tools::http_middleware;
  auto http_metrics = http_middleware::NewMetricsFactory({
      http_middleware::WithTraceIDExemplar(tools::tracing::TraceIdHexOf),
      http_middleware::WithServiceName(std::string(kServerName)),
      http_middleware::WithCollector(NewRuntimeCollector()),
  });
  router->Use(http_metrics.RequestSize());
  router->Use(http_metrics.RequestDuration());
  router->Use(http_metrics.ResponseSize());
  router->Use(http_metrics.RequestsTotal());
  router->Use(tools::http_middleware::LogMiddleware({
      .logger = &logger,
      .formatter = middlewares::Formatter,
      .skip_paths = LogSkipPaths(),
  }));
  router->Use(tools::http_middleware::Recovery(
      [&logger](std::string_view report) { LogReport(logger, report); }, middlewares::Recovery));
  // Innermost, so that a refused request is traced, measured and logged like any other.
  if (!deps.via_received_by.empty()) {
    router->Use(
        middlewares::LoopGuard(deps.via_received_by, "/api/health-check", *deps.rest_service));
  }
  // Inside the request log, which then finds the token's record in the request's scope.
  if (deps.tokens != nullptr) {
    router->Use(access_control::NewGuard({
                                             .tokens = deps.tokens,
                                             .logger = &logger,
                                             .registerer = http_metrics.Registerer(),
                                             .needs = AccessNeeds(),
                                         })
                    ->Middleware());
  }

  if (deps.stale) {
    router->Use([stale = deps.stale](tools::http::Request& request, tools::http::Response& response,
                                     const tools::http::Handler& next) -> tools::http::Task<> {
      co_await next(request, response);
      if (stale()) {
        response.headers.Set(std::string(kStaleHeader),
                             "the registry's store (etcd) does not answer; this instance's copy "
                             "may be behind");
      }
    });
  }

  if (cfg.pprof.enabled) pprof::Register(router->Group("/debug/pprof"));

  // The reads that clients watch for changes.
  std::function<http::Handler(http::Handler, watch_api::Selection)> watched =
      [](http::Handler inner, watch_api::Selection) { return inner; };
  if (deps.feed != nullptr) {
    watch_api::Watch watch({.feed = deps.feed,
                            .rest = deps.rest_service,
                            .max_waiters = cfg.http.max_waiters > 0
                                               ? cfg.http.max_waiters
                                               : config::Config{}.http.max_waiters});
    watched = [watch = std::move(watch)](http::Handler inner, watch_api::Selection selection) {
      return watch.Wrap(std::move(inner), selection);
    };
  }
  using watch_api::Selection;

  auto api = router->Group("/api");
  api.GET("/health-check", Bind(deps.health_check_handler, &health_check::Handler::Check));
  auto v1 = api.Sub("/v1");
  const discovery_api::Handler* discovery = deps.discovery_handler;
  v1.GET("/discovery/:name",
         watched(Bind(discovery, &discovery_api::Handler::Discovery), Selection::kName));
  v1.GET("/discovery", watched(Bind(discovery, &discovery_api::Handler::List), Selection::kList));
  if (deps.feed != nullptr) {
    // The router owns the handler: its routes are the handler's only users.
    std::shared_ptr<const events_api::Handler> events =
        events_api::NewHandler(deps.feed, deps.rest_service);
    v1.GET("/discovery/events", [events](http::Request& request, http::Response& response) {
      return events->Events(request, response);
    });
  }
  v1.GET(
      "/prometheus/targets",
      watched(Bind(deps.prometheus_handler, &prometheus_api::Handler::Targets), Selection::kList));
  const query_filters_api::Handler* query_filters = deps.query_filters_handler;
  v1.GET("/query-filters/:entity_type/values",
         Bind(query_filters, &query_filters_api::Handler::Values));
  v1.GET("/query-filters/:entity_type/columns",
         Bind(query_filters, &query_filters_api::Handler::Columns));
  auto module = api.Sub("/module/v1");
  module.POST("/discovery", Bind(discovery, &discovery_api::Handler::Register),
              {.reads_body = true});
  module.DELETE("/discovery/:id", Bind(discovery, &discovery_api::Handler::Deregister));
  module.PUT("/discovery/:name", Bind(discovery, &discovery_api::Handler::Heartbeat));
  module.GET("/config", ConfigHandler(cfg));

  router->GET("/metrics_v2", http_metrics.Metrics());
  router->GET("/metrics", http_middleware::ExpositionHandler(deps.metrics_registry));
  router->GET("/swagger/*any", tools::http_swagger::NewHandler({
                                   .document = RenderDoc(DocInfo(), cfg.auth.enabled),
                                   .ui_dir = tools::http_swagger::FindUiDir(DISCOVERY_SOURCE_DIR),
                                   .page_title = DocInfo().title,
                               }));
  router->GET(
      "/prometheus_targets",
      watched(Bind(deps.prometheus_handler, &prometheus_api::Handler::List), Selection::kList));
  router->GET("/ui/*file", ui::NewHandler());
  return router;
}

}  // namespace discovery::http_api
