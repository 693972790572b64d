// HTTP metrics: four layers for the middleware chain that count and measure every request, and
// the handler that exposes them (with whatever else their registry holds) to a scraper.
//
//   auto factory = http_middleware::NewMetricsFactory({
//       http_middleware::WithTraceIDExemplar(tracing::TraceIdHexOf),
//       http_middleware::WithServiceName("discovery"),
//   });
//   router.Use(factory.RequestSize());      // in this order, between tracing and the request log
//   router.Use(factory.RequestDuration());
//   router.Use(factory.ResponseSize());
//   router.Use(factory.RequestsTotal());
//   router.GET("/metrics_v2", factory.Metrics());
//
// Every layer runs the rest of the chain first and then records one value under the labels
// `method`, `code` and `path` (the matched route pattern, empty when no route matched); for a
// streamed answer, once the stream has ended (its duration in a histogram of its own). The
// counter and the histogram carry an exemplar (the request's trace identifier) when the factory
// has an exemplar source.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/context/context.h"
#include "tools/http/handler.h"
#include "tools/metrics/metrics.h"

namespace tools::http_middleware {

inline constexpr std::string_view kRequestsTotalName = "http_requests_total";
inline constexpr std::string_view kRequestDurationName = "http_request_duration_seconds";
// RequestDuration's histogram of streamed answers (Response::stream), from the request to the
// stream's end, with the same labels.
inline constexpr std::string_view kStreamDurationName = "http_stream_duration_seconds";
inline constexpr std::string_view kRequestSizeName = "http_request_size_bytes";
inline constexpr std::string_view kResponseSizeName = "http_response_size_bytes";
// The exposition handler's own count of the scrapes it failed, by cause.
inline constexpr std::string_view kHandlerErrorsName = "promhttp_metric_handler_errors_total";
inline constexpr std::string_view kTraceIdExemplarLabel = "traceID";

// Labels an observation with, say, the request's trace identifier; nothing for no exemplar.
using ExemplarGetter = std::function<std::optional<metrics::Labels>(const Context&)>;
// A label value computed from the served request.
using RequestLabel = std::function<std::string(const http::Request&)>;

struct MetricsOptions {
  ExemplarGetter exemplar_getter;
  // Further labels of the four HTTP metrics, by name.
  std::map<std::string, RequestLabel> extra_labels_from_ctx;
  // Registered at construction; the default is the process collector.
  std::vector<std::shared_ptr<metrics::Collector>> collectors;
  // Constant labels on everything registered through the factory.
  metrics::Labels registerer_labels;
  // Where the metrics go and are read from; the default is one new registry for both.
  std::shared_ptr<metrics::Registerer> registerer;
  std::shared_ptr<const metrics::Gatherer> gatherer;
};

using MetricsOption = std::function<void(MetricsOptions&)>;

// Exemplar {traceID = trace_id_of(request scope)}: the program hands in its tracing's reader of
// the current span, which sits above this layer.
MetricsOption WithTraceIDExemplar(std::function<std::string(const Context&)> trace_id_of);
// Constant label service=`name` on every metric of the factory.
MetricsOption WithServiceName(std::string name);
// Registers `collector` too, besides the default collectors.
MetricsOption WithCollector(std::shared_ptr<metrics::Collector> collector);
// Registers into and exposes `registry` instead of a new one.
MetricsOption WithRegistry(std::shared_ptr<metrics::Registry> registry);

class MetricsFactory {
 public:
  // Each registers its metric (a refused registration is a programming error: Panic) and
  // returns the layer that records it.
  http::Middleware RequestSize() const;
  http::Middleware RequestDuration() const;
  http::Middleware ResponseSize() const;
  http::Middleware RequestsTotal() const;
  // The scrape endpoint over the factory's gatherer: OpenMetrics when asked for, gzip when
  // accepted, 500 when gathering fails; registers its error counter with the factory.
  http::Handler Metrics() const;

  const std::shared_ptr<metrics::Registerer>& Registerer() const { return registerer_; }
  const std::shared_ptr<const metrics::Gatherer>& Gatherer() const { return gatherer_; }

 private:
  friend MetricsFactory NewMetricsFactory(std::vector<MetricsOption> options);
  struct Layer;
  template <bool kTimed, typename Record>
  http::Middleware Make(std::shared_ptr<metrics::Collector> metric, Record record) const;

  ExemplarGetter exemplar_getter_;
  std::vector<std::pair<std::string, RequestLabel>> extra_labels_;
  std::shared_ptr<metrics::Registerer> registerer_;
  std::shared_ptr<const metrics::Gatherer> gatherer_;
};

// Applies the options in order to the defaults and registers the collectors (a refused one is a
// programming error: Panic).
MetricsFactory NewMetricsFactory(std::vector<MetricsOption> options = {});

struct ExpositionHandlerOptions {
  // Whether a scraper that asks for OpenMetrics gets it (with exemplars); text 0.0.4 otherwise.
  bool open_metrics = false;
  // Where the handler registers its error counter (cause "gathering" or "encoding", both at 0
  // from the start); none when null.
  std::shared_ptr<metrics::Registerer> error_registerer;
};

// Answers a scrape with what `gatherer` holds: text 0.0.4 (or OpenMetrics when allowed and asked
// for), gzip when accepted, 500 when gathering fails.
http::Handler ExpositionHandler(std::shared_ptr<const metrics::Gatherer> gatherer,
                                ExpositionHandlerOptions options = {});

// Label values as the layers write them.
std::string_view MethodLabel(std::string_view method);
std::string CodeLabel(unsigned status);
// The request's size as it arrived, approximately: target, method, protocol, header names and
// values, host, and the declared body length.
int64_t ApproximateRequestSize(const http::Request& request);

}  // namespace tools::http_middleware
