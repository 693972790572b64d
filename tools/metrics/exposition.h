// Writing gathered metrics for a scraper: the Prometheus text format 0.0.4 and OpenMetrics 1.0
// text, the choice between them from the scrape's Accept header, and gzip when the scraper
// accepts it. Plain strings in and out, so the HTTP layer only copies headers. The answer is
// written while the registry is gathered (Gatherer::GatherTo): no copy of all series is made
// before it, and with gzip the text goes through a small piece at a time.
//
//   auto answer = metrics::Expose(*registry, request.Header("Accept"),
//                                 request.Header("Accept-Encoding"));
//   if (!answer) -> 500 with answer.error()
//   response.headers: Content-Type = answer->content_type, Content-Encoding when not empty
//                     (and Vary: Accept-Encoding); response.body = answer->body
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/errors.h"
#include "tools/metrics/metrics.h"

namespace tools::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

enum class Format { kText, kOpenMetrics };

std::string_view ContentType(Format format);

// Text 0.0.4 leaves exemplars out. OpenMetrics names a counter's family without its "_total"
// suffix, writes exemplars after counters and buckets, and ends with "# EOF".
std::string Encode(const std::vector<MetricFamily>& families, Format format);

struct ExpositionOptions {
  // Whether a scraper that asks for OpenMetrics gets it; when not, every answer is text 0.0.4.
  bool open_metrics = true;
};

// OpenMetrics when the most preferred usable entry of the Accept header is
// application/openmetrics-text with version 1.0.0 or none (and the options allow it); text 0.0.4
// otherwise, also for an empty or unusable header.
Format Negotiate(std::string_view accept, ExpositionOptions options = {});

// Whether an Accept-Encoding header allows gzip (listed, and not with q=0).
bool AcceptsGzip(std::string_view accept_encoding);

struct Exposition {
  std::string content_type;
  std::string content_encoding;  // "gzip" or empty
  std::string body;
};

// Writes a scrape's answer from what it is given: hand it to Gatherer::GatherTo, then Finish.
class Encoder final : public GatherSink {
 public:
  Encoder(Format format, bool gzip);
  ~Encoder() override;
  void Begin(const MetricFamily& family) override;
  void Add(const Series& series) override;
  // The answer; fails only when compression failed.
  Result<Exposition> Finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Gathers, encodes in the negotiated format and compresses when gzip is accepted. An error of
// gathering is passed on (the scrape should be answered 500).
Result<Exposition> Expose(const Gatherer& gatherer, std::string_view accept,
                          std::string_view accept_encoding, ExpositionOptions options = {});

}  // namespace tools::metrics
