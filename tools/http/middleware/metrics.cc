/*
 * Builds middleware that records the count, duration and sizes of HTTP requests, and a handler
 * that serves the gathered metrics. Options fill one settings object, from which the factory takes
 * its registerer, gatherer, exemplar getter and extra labels. The middleware comes from one
 * template, which registers a metric, runs the rest of the chain and hands the finished request
 * with its label values to a small recording function. A plain answer is recorded at once, a
 * streamed one when its stream ends, a late one after its completion. Label names and values are
 * built apart, so their orders must agree.
 */
#include "tools/http/middleware/metrics.h"

#include <array>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "tools/errors/errors.h"
#include "tools/metrics/exposition.h"
#include "tools/metrics/process_collector.h"

namespace tools::http_middleware {
namespace {

constexpr std::string_view kRequestsTotalHelp = "Tracks the number of HTTP requests.";
constexpr std::string_view kRequestDurationHelp = "Tracks the latencies for HTTP requests.";
constexpr std::string_view kRequestSizeHelp = "Tracks the size of HTTP requests.";
constexpr std::string_view kResponseSizeHelp = "Tracks the size of HTTP responses.";
constexpr std::string_view kHandlerErrorsHelp =
    "Total number of internal errors encountered by the promhttp metric handler.";

constexpr std::string_view kServiceLabel = "service";
constexpr std::string_view kCauseLabel = "cause";
constexpr std::string_view kGathering = "gathering";
constexpr std::string_view kEncoding = "encoding";

// Five buckets from 100 ms, each half as wide again as the one before.
constexpr double kDurationStart = 0.1;
// The bounds come to 0.1, 0.15, 0.225, 0.3375 and 0.50625 s.
constexpr double kDurationFactor = 1.5;
constexpr int kDurationBuckets = 5;
// Streams last from seconds to hours: seven buckets from 1 s, each four times the one before
// (up to 68 min).
constexpr std::string_view kStreamDurationHelp = "Tracks how long streamed HTTP responses last.";
constexpr double kStreamDurationStart = 1;
constexpr double kStreamDurationFactor = 4;
constexpr int kStreamDurationBuckets = 7;

constexpr std::string_view kUnknown = "unknown";
// Lower case only, as IsUpperOf needs. MethodLabel returns views into these literals, so its
// result never dangles.
constexpr std::array<std::string_view, 10> kMethods = {
    "get", "put", "head", "post", "delete", "connect", "options", "notify", "trace", "patch"};
// Every HTTP/1 version is written with as many characters as this.
constexpr std::string_view kProtocol = "HTTP/1.1";
constexpr std::string_view kHost = "Host";
constexpr std::string_view kContentLength = "Content-Length";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Finish fills its base values in this same order. The "path" label gets the matched route
// pattern, not the raw path, so requests that differ only in a route parameter share a series.
const std::vector<std::string>& BaseLabelNames() {
  static const std::vector<std::string> names = {"method", "code", "path"};
  return names;
}

// `lower` must hold only a to z, since each letter is shifted by a fixed distance: 'g' - 'a' + 'A'
// is 'G'. Mixed case such as "Get" does not match.
bool IsUpperOf(std::string_view upper, std::string_view lower) {
  if (upper.size() != lower.size()) return false;
  for (size_t i = 0; i < upper.size(); ++i) {
    if (upper[i] != lower[i] - 'a' + 'A') return false;
  }
  return true;
}

// "100" to "599", made once: the layers look a code up without formatting it.
const std::array<std::string, 500>& CodeTexts() {
  static const auto texts = [] {
    std::array<std::string, 500> made;
    // Code 404 sits at index 304.
    for (unsigned code = 100; code < 600; ++code) made[code - 100] = std::to_string(code);
    return made;
  }();
  return texts;
}

// Zero, a status nobody set, counts as 200. Codes outside the table, such as 99 or 600, share one
// label. The view points at static storage, so callers may keep it.
std::string_view CodeText(unsigned status) {
  if (status == 0) return CodeTexts()[200 - 100];
  if (status >= 100 && status < 600) return CodeTexts()[status - 100];
  return kUnknown;
}

// Registration happens during set-up, so a failure throws there instead of leaving a metric that
// records but is never exposed.
void MustRegister(metrics::Registerer& registerer, std::shared_ptr<metrics::Collector> collector) {
  if (auto registered = registerer.Register(std::move(collector)); !registered) {
    throw Panic(
        fmt::format("http_middleware metrics Register failed: {}", registered.error().Text()));
  }
}

}  // namespace

// Anything outside the table becomes "unknown", so a client that invents methods cannot create new
// series.
std::string_view MethodLabel(std::string_view method) {
  for (std::string_view lower : kMethods) {
    if (method == lower || IsUpperOf(method, lower)) return lower;
  }
  return kUnknown;
}

std::string CodeLabel(unsigned status) { return std::string(CodeText(status)); }

// Adds up text lengths without separators or line ends. "GET /a HTTP/1.1" with the host "h.io"
// gives 2 + 3 + 8 + 4 = 17: the host adds its value but not its field name. The body adds what
// Content-Length declares, not what was received.
int64_t ApproximateRequestSize(const http::Request& request) {
  int64_t size =
      static_cast<int64_t>(request.target.size() + request.method.size() + kProtocol.size());
  const auto& fields = request.headers.Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    // The host is counted once below, like the body's declared length.
    if (http::EqualsIgnoreCase(name, kHost)) continue;
    size += static_cast<int64_t>(value.size());
    // A name that repeats is one header with several values: its name counts once.
    bool seen = false;
    // Two fields "X-A" with the values "1" and "22" add 1 + 3 + 2 = 6. The scan over earlier
    // fields is quadratic but needs no set.
    for (size_t j = 0; j < i && !seen; ++j) seen = http::EqualsIgnoreCase(fields[j].first, name);
    if (!seen) size += static_cast<int64_t>(name.size());
  }
  if (auto host = request.headers.Get(kHost)) size += static_cast<int64_t>(host->size());
  if (auto declared = request.headers.Get(kContentLength)) {
    int64_t length = 0;
    auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
    // The whole value must be a number that fits and is not negative. "12x", "-5" or an
    // overflowing number adds nothing here, though the field's own text was counted above.
    if (ec == std::errc() && end == declared->data() + declared->size() && length >= 0) {
      size += length;
    }
  }
  return size;
}

// The closures copy what they captured instead of moving it out, so one option can be applied to
// several factories. The same holds for the options below.
MetricsOption WithTraceIDExemplar(std::function<std::string(const Context&)> trace_id_of) {
  return [trace_id_of = std::move(trace_id_of)](MetricsOptions& options) {
    options.exemplar_getter = [trace_id_of](const Context& ctx) -> std::optional<metrics::Labels> {
      return metrics::Labels{{std::string(kTraceIdExemplarLabel), trace_id_of(ctx)}};
    };
  };
}

// The label takes effect when NewMetricsFactory wraps the registerer, so it reaches whatever is
// registered through the factory, the collectors included.
MetricsOption WithServiceName(std::string name) {
  return [name = std::move(name)](MetricsOptions& options) {
    options.registerer_labels.push_back({std::string(kServiceLabel), name});
  };
}

MetricsOption WithCollector(std::shared_ptr<metrics::Collector> collector) {
  return [collector = std::move(collector)](MetricsOptions& options) {
    options.collectors.push_back(collector);
  };
}

// Sets both ends together, so that what the factory registers is also what its Metrics handler
// gathers.
MetricsOption WithRegistry(std::shared_ptr<metrics::Registry> registry) {
  return [registry = std::move(registry)](MetricsOptions& options) {
    options.registerer = registry;
    options.gatherer = registry;
  };
}

// The order matters: options first, then the wrapping with labels, then the registration of
// collectors. Collectors registered any earlier would lack the labels or land in a registry that
// an option replaces.
MetricsFactory NewMetricsFactory(std::vector<MetricsOption> options) {
  auto registry = std::make_shared<metrics::Registry>();
  MetricsOptions settings{
      .collectors = {metrics::NewProcessCollector()},
      .registerer = registry,
      .gatherer = registry,
  };
  // Options run in the order given: a later WithRegistry replaces an earlier one, while labels and
  // collectors add up.
  for (const MetricsOption& option : options) option(settings);

  MetricsFactory factory;
  factory.exemplar_getter_ = std::move(settings.exemplar_getter);
  // The order fixed by this copy serves both LabelNames and the values in Finish.
  factory.extra_labels_.assign(settings.extra_labels_from_ctx.begin(),
                               settings.extra_labels_from_ctx.end());
  factory.registerer_ =
      settings.registerer_labels.empty()
          ? settings.registerer
          : metrics::WrapRegistererWith(std::move(settings.registerer_labels), settings.registerer);
  factory.gatherer_ = std::move(settings.gatherer);
  for (auto& collector : settings.collectors) MustRegister(*factory.registerer_, collector);
  return factory;
}

// What a layer knows once the request is over: the rest of the chain has returned and, for a
// streamed answer, the stream has ended.
struct MetricsFactory::Layer {
  // References only: a Layer lives within one Finish call, so a record function must not keep it.
  const http::Request& request;
  int64_t body_size;  // body bytes answered; -1 when no body was written
  bool streamed;
  std::chrono::steady_clock::duration elapsed;  // only in a timed layer: clock reads are not free
  const ExemplarGetter& exemplar_getter;

  // Without a getter there is no exemplar, and the record functions take their plain path.
  std::optional<metrics::Labels> Exemplar() const {
    return exemplar_getter ? exemplar_getter(request.context) : std::nullopt;
  }
};

// `metric` is what gets registered; `record` holds its own typed pointer to the same object and
// updates it. `kTimed` decides at compile time whether the clock is read at all. Each call
// registers its metric anew, so call it while the chain is set up, not per request.
template <bool kTimed, typename Record>
http::Middleware MetricsFactory::Make(std::shared_ptr<metrics::Collector> metric,
                                      Record record) const {
  MustRegister(*registerer_, metric);
  // What every request of the layer records with. A request's callbacks point at it (the chain
  // outlives its requests) and take the request as an argument: they then fit in a function's
  // own room, and an answer completed later costs no allocation per layer.
  struct Recorder {
    std::shared_ptr<metrics::Collector> metric;
    Record record;
    ExemplarGetter exemplar_getter;
    std::vector<std::pair<std::string, RequestLabel>> extra;

    // Runs after the chain, because the router sets request.route only on the way through.
    void Finish(const http::Request& request, std::chrono::steady_clock::time_point start,
                unsigned status, int64_t body_size, bool streamed) const {
      // The empty braces leave `elapsed` at zero, which is what an untimed layer sees.
      Layer layer{request, body_size, streamed, {}, exemplar_getter};
      if constexpr (kTimed) layer.elapsed = std::chrono::steady_clock::now() - start;
      std::array<std::string_view, 3> base = {MethodLabel(request.method), CodeText(status),
                                              request.route};
      // The usual case passes the array on the stack and builds no vector.
      if (extra.empty()) {
        record(layer, base);
        return;
      }
      // Owns the extra strings while `values` holds views of them, so it must live until `record`
      // returns.
      std::vector<std::string> extra_values;
      extra_values.reserve(extra.size());
      for (const auto& [name, value_of] : extra) extra_values.push_back(value_of(request));
      // Base values first, then the extra ones, as in LabelNames. With one extra label "tenant",
      // the names method, code, path, tenant meet values such as get, 200, /a, blue.
      std::vector<std::string_view> values(base.begin(), base.end());
      values.insert(values.end(), extra_values.begin(), extra_values.end());
      record(layer, values);
    }
  };
  auto recorder = std::make_shared<const Recorder>(
      Recorder{std::move(metric), std::move(record), exemplar_getter_, extra_labels_});
  return [recorder](http::Request& request, http::Response& response,
                    const http::Handler& next) -> http::Task<> {
    std::chrono::steady_clock::time_point start;
    if constexpr (kTimed) start = std::chrono::steady_clock::now();
    // If the chain throws, the exception passes through and this layer records nothing.
    co_await next(request, response);
    const Recorder* layer = recorder.get();
    // A streamed answer is recorded once its stream has ended.
    const bool streamed = http::OnStreamEnd(
        response,
        [layer, &request, start, status = response.status](const http::ResponseStream& out) {
          // No bytes becomes -1, the same mark that WrittenBodySize gives an empty body.
          layer->Finish(request, start, status, out.BytesWritten() > 0 ? out.BytesWritten() : -1,
                        /*streamed=*/true);
        });
    // A late answer may still change its status and body, so both are read from the finished
    // response and not captured here.
    const bool later =
        !streamed && http::OnLaterAnswer(response, [layer, start](const http::Request& answered,
                                                                  const http::Response& answer) {
          layer->Finish(answered, start, answer.status, http::WrittenBodySize(answer),
                        /*streamed=*/false);
        });
    if (!streamed && !later) {
      layer->Finish(request, start, response.status, http::WrittenBodySize(response),
                    /*streamed=*/false);
    }
  };
}

namespace {

// Must follow the order in which Finish appends values, or they would land under the wrong names.
std::vector<std::string> LabelNames(
    const std::vector<std::pair<std::string, RequestLabel>>& extra) {
  std::vector<std::string> names = BaseLabelNames();
  for (const auto& [name, value_of] : extra) names.push_back(name);
  return names;
}

}  // namespace

http::Middleware MetricsFactory::RequestsTotal() const {
  auto counters = metrics::NewCounterVec(
      {.name = std::string(kRequestsTotalName), .help = std::string(kRequestsTotalHelp)},
      LabelNames(extra_labels_));
  // `counters` is handed over twice: once to be registered, once inside the closure that
  // increments it.
  return Make<false>(counters,
                     [counters](const Layer& layer, std::span<const std::string_view> values) {
                       metrics::Counter& counter = counters->WithLabelValues(values);
                       if (auto exemplar = layer.Exemplar()) {
                         counter.IncWithExemplar(*exemplar);
                       } else {
                         counter.Inc();
                       }
                     });
}

http::Middleware MetricsFactory::RequestDuration() const {
  auto histograms = metrics::NewHistogramVec(
      {.name = std::string(kRequestDurationName),
       .help = std::string(kRequestDurationHelp),
       .buckets = metrics::ExponentialBuckets(kDurationStart, kDurationFactor, kDurationBuckets)},
      LabelNames(extra_labels_));
  // Streams have a histogram of their own: minutes-long observations would only fill the last
  // bucket of the requests' one and drown its sum.
  auto streams = metrics::NewHistogramVec(
      {.name = std::string(kStreamDurationName),
       .help = std::string(kStreamDurationHelp),
       .buckets = metrics::ExponentialBuckets(kStreamDurationStart, kStreamDurationFactor,
                                              kStreamDurationBuckets)},
      LabelNames(extra_labels_));
  // Make registers only the metric passed to it, so the second histogram is registered here.
  MustRegister(*registerer_, streams);
  return Make<true>(histograms, [histograms, streams](const Layer& layer,
                                                      std::span<const std::string_view> values) {
    // A plain answer that took 250 ms is observed as 0.25 and falls between the bounds 0.225 and
    // 0.3375; a streamed one goes to the other histogram under the same labels.
    metrics::Histogram& histogram =
        (layer.streamed ? streams : histograms)->WithLabelValues(values);
    double seconds = std::chrono::duration<double>(layer.elapsed).count();
    if (auto exemplar = layer.Exemplar()) {
      histogram.ObserveWithExemplar(seconds, *exemplar);
    } else {
      histogram.Observe(seconds);
    }
  });
}

http::Middleware MetricsFactory::RequestSize() const {
  auto summaries = metrics::NewSummaryVec(
      {.name = std::string(kRequestSizeName), .help = std::string(kRequestSizeHelp)},
      LabelNames(extra_labels_));
  return Make<false>(summaries,
                     [summaries](const Layer& layer, std::span<const std::string_view> values) {
                       // The size is worked out here and not in Finish, so that only this layer
                       // pays for the walk over the headers.
                       summaries->WithLabelValues(values).Observe(
                           static_cast<double>(ApproximateRequestSize(layer.request)));
                     });
}

http::Middleware MetricsFactory::ResponseSize() const {
  auto summaries = metrics::NewSummaryVec(
      {.name = std::string(kResponseSizeName), .help = std::string(kResponseSizeHelp)},
      LabelNames(extra_labels_));
  return Make<false>(
      summaries, [summaries](const Layer& layer, std::span<const std::string_view> values) {
        // An answer without body bytes is observed as -1, the value Layer carries for it.
        summaries->WithLabelValues(values).Observe(static_cast<double>(layer.body_size));
      });
}

// The error counter goes through the factory's registerer and so gets the same service label as
// the other metrics.
http::Handler MetricsFactory::Metrics() const {
  return ExpositionHandler(gatherer_, {.open_metrics = true, .error_registerer = registerer_});
}

http::Handler ExpositionHandler(std::shared_ptr<const metrics::Gatherer> gatherer,
                                ExpositionHandlerOptions options) {
  // Checked at set-up, because the handler dereferences the gatherer on each request.
  if (!gatherer) throw Panic("http_middleware ExpositionHandler: nil gatherer");
  std::shared_ptr<metrics::CounterVec> errors;
  // Both stay null without an error registerer, and `fail` then skips the counting.
  metrics::Counter* gathering = nullptr;
  metrics::Counter* encoding = nullptr;
  if (options.error_registerer) {
    errors = metrics::NewCounterVec(
        {.name = std::string(kHandlerErrorsName), .help = std::string(kHandlerErrorsHelp)},
        {std::string(kCauseLabel)});
    MustRegister(*options.error_registerer, errors);
    gathering = &errors->WithLabelValues({kGathering});
    encoding = &errors->WithLabelValues({kEncoding});
  }
  // Turns the response into a plain-text 500 whose body reads, for example, "gathering metrics
  // failed: " followed by the error's text.
  auto fail = [](http::Response& response, metrics::Counter* counter, std::string_view what,
                 const Error& error) {
    if (counter != nullptr) counter->Inc();
    response.status = 500;
    response.headers.Set("Content-Type", std::string(kTextPlain));
    response.body = fmt::format("{} metrics failed: {}\n", what, error.Text());
  };
  // Holds `errors` although the body does not use it: `gathering` and `encoding` are bare pointers
  // to counters that came from it.
  return [gatherer, errors, gathering, encoding, fail, open_metrics = options.open_metrics](
             http::Request& request, http::Response& response) -> http::Task<> {
    // The answer is written while the registry is gathered: no copy of all series before it.
    metrics::Encoder encoder(
        metrics::Negotiate(request.headers.Get("Accept").value_or(""),
                           {.open_metrics = open_metrics}),
        metrics::AcceptsGzip(request.headers.Get("Accept-Encoding").value_or("")));
    // On failure the encoder goes out of scope unfinished, so a half-written exposition never
    // reaches the client.
    if (auto gathered = gatherer->GatherTo(encoder); !gathered) {
      fail(response, gathering, kGathering, gathered.error());
      co_return;
    }
    // Finish consumes the encoder and can fail by itself, which is counted under the other cause.
    auto exposition = std::move(encoder).Finish();
    if (!exposition) {
      fail(response, encoding, kEncoding, exposition.error());
      co_return;
    }
    response.headers.Set("Content-Type", std::move(exposition->content_type));
    if (!exposition->content_encoding.empty()) {
      response.headers.Set("Content-Encoding", std::move(exposition->content_encoding));
      response.headers.Set("Vary", "Accept-Encoding");
    }
    response.body = std::move(exposition->body);
  };
}

}  // namespace tools::http_middleware
