/*
 * Checks the exposition text against exact expected output, along with negotiation, compression
 * and the passing on of gathering errors. SmallRegistry fills a registry with one collector of
 * each type, and its tests compare what Encode and Expose make of it. Others feed Encode hand-made
 * families or register small collectors of their own. Gunzip unpacks compressed bodies, so that
 * they can be compared with the plain text.
 */
#include "tools/metrics/exposition.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "tools/metrics/process_collector.h"
#include "tools/testing/promtool.h"

namespace tools::metrics {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kPath = "/api/v1/discovery/:name";
// The 123 ms make the exemplar timestamps carry a fraction, which shows whether the conversion to
// seconds keeps its digits.
const Timestamp kAt{milliseconds(1700000000123)};

// A registry shaped like the service's HTTP metrics, plus a gauge with text that needs escaping.
class SmallRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registering through this wrapper puts service="discovery" on the series of every collector
    // below, as the expected texts show.
    auto service = WrapRegistererWith({{"service", "discovery"}}, registry_);
    auto requests = NewCounterVec(
        {.name = "http_requests_total", .help = "Tracks the number of HTTP requests."},
        {"method", "code", "path"});
    // The bounds are 0.1 multiplied by 1.5 again and again: about 0.1, 0.15, 0.225, 0.3375 and
    // 0.50625. The rounding of each product shows in the expected le values, such as
    // 0.15000000000000002.
    auto durations = NewHistogramVec({.name = "http_request_duration_seconds",
                                      .help = "Tracks the latencies for HTTP requests.",
                                      .buckets = ExponentialBuckets(0.1, 1.5, 5)},
                                     {"method", "code", "path"});
    auto sizes = NewSummaryVec(
        {.name = "http_request_size_bytes", .help = "Tracks the size of HTTP requests."},
        {"method", "code", "path"});
    // Holds each character that needs escaping, in the help text and in a label value, because the
    // two follow different rules for quotes.
    auto escaping = NewGauge({.name = "escaping_example",
                              .help = "Help with \\ backslash, \"quotes\"\nand a new line.",
                              .const_labels = {{"text", "a\\b \"c\"\nd"}}});
    for (std::shared_ptr<Collector> c :
         std::initializer_list<std::shared_ptr<Collector>>{requests, durations, sizes, escaping}) {
      ASSERT_TRUE(service->Register(c));
    }
    Counter& get = requests->WithLabelValues({"get", "200", kPath});
    get.IncWithExemplar({{"traceID", "0af7651916cd43dd8448eb211c80319c"}}, kAt);
    // Replaces the exemplar of the line before; the expected output shows just this one, stamped
    // one second later.
    get.IncWithExemplar({{"traceID", "4bf92f3577b34da6a3ce929d0e0e4736"}},
                        kAt + milliseconds(1000));
    // An empty label value is still written, as path="", and this series has no exemplar.
    requests->WithLabelValues({"delete", "404", ""}).Inc();
    Histogram& latency = durations->WithLabelValues({"get", "200", kPath});
    // The three observations fall into the buckets up to 0.1, up to 0.3375 and +Inf, so the
    // cumulative counts read 1, 1, 1, 2, 2, 3 and the sum is 0.0625 + 0.25 + 4 = 4.3125.
    latency.ObserveWithExemplar(0.0625, {{"traceID", "0af7651916cd43dd8448eb211c80319c"}}, kAt);
    latency.Observe(0.25);
    latency.ObserveWithExemplar(4, {{"traceID", "4bf92f3577b34da6a3ce929d0e0e4736"}},
                                kAt + milliseconds(1000));
    Summary& size = sizes->WithLabelValues({"get", "200", kPath});
    // Gives the sum 200 and the count 2. In OpenMetrics the sum reads 200.0 while the count stays
    // an integer.
    size.Observe(120);
    size.Observe(80);
    escaping->Set(0.5);
  }

  // Gathers anew on each call. The metrics do not change after SetUp, so repeated calls can be
  // compared with each other and with Expose.
  std::string Encoded(Format format) {
    auto families = registry_->Gather();
    EXPECT_TRUE(families);
    return Encode(*families, format);
  }

  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

TEST_F(SmallRegistry, EncodesEachFormatExactly) {
  // Both texts list the families by name and the labels by name, with le last. They differ in the
  // quotes of the help text, the counter's family name, the ".0" on whole floats, the exemplars
  // and the closing # EOF line.
  const std::pair<Format, std::string> cases[] = {
      {Format::kText, R"(# HELP escaping_example Help with \\ backslash, "quotes"\nand a new line.
# TYPE escaping_example gauge
escaping_example{service="discovery",text="a\\b \"c\"\nd"} 0.5
# HELP http_request_duration_seconds Tracks the latencies for HTTP requests.
# TYPE http_request_duration_seconds histogram
http_request_duration_seconds_bucket{code="200",method="get",path="/api/v1/discovery/:name",service="discovery",le="0.1"} 1
http_request_duration_seconds_bucket{code="200",method="get",path="/api/v1/discovery/:name",service="discovery",le="0.15000000000000002"} 1
http_request_duration_seconds_bucket{code="200",method="get",path="/api/v1/discovery/:name",service="discovery",le="0.22500000000000003"} 1
http_request_duration_seconds_bucket{code="200",method="get",path="/api/v1/discovery/:name",service="discovery",le="0.3375"} 2
http_request_duration_seconds_bucket{code="200",method="get",path="/api/v1/discovery/:name",service="discovery",le="0.5062500000000001"} 2
http_request_duration_seconds_bucket{code="200",method="get",path="/api/v1/discovery/:name",service="discovery",le="+Inf"} 3
http_request_duration_seconds_sum{code="200",method="get",path="/api/v1/discovery/:name",service="discovery"} 4.3125
http_request_duration_seconds_count{code="200",method="get",path="/api/v1/discovery/:name",service="discovery"} 3
# HELP http_request_size_bytes Tracks the size of HTTP requests.
# TYPE http_request_size_bytes summary
http_request_size_bytes_sum{code="200",method="get",path="/api/v1/discovery/:name",service="discovery"} 200
http_request_size_bytes_count{code="200",method="get",path="/api/v1/discovery/:name",service="discovery"} 2
# HELP http_requests_total Tracks the number of HTTP requests.
# TYPE http_requests_total counter
http_requests_total{code="200",method="get",path="/api/v1/discovery/:name",service="discovery"} 2
http_requests_total{code="404",method="delete",path="",service="discovery"} 1
)"},
      {Format::kOpenMetrics,
       R"(# HELP escaping_example Help with \\ backslash, \"quotes\"\nand a new line.
# TYPE escaping_example gauge
escaping_example{service="discovery",text="a\\b \"c\"\nd"} 0.5
# HELP http_request_duration_seconds Tracks the latencies for HTTP requests.
# TYPE http_request_duration_seconds histogram
http_request_duration_seconds_bucket{code="200",method="get",path="/api/v1/discovery/:name",service="discovery",le="0.1"} 1 # {traceID="0af7651916cd43dd8448eb211c80319c"} 0.0625 1.700000000123e+09
http_request_duration_seconds_bucket{code="200",method="get",path="/api/v1/discovery/:name",service="discovery",le="0.15000000000000002"} 1
http_request_duration_seconds_bucket{code="200",method="get",path="/api/v1/discovery/:name",service="discovery",le="0.22500000000000003"} 1
http_request_duration_seconds_bucket{code="200",method="get",path="/api/v1/discovery/:name",service="discovery",le="0.3375"} 2
http_request_duration_seconds_bucket{code="200",method="get",path="/api/v1/discovery/:name",service="discovery",le="0.5062500000000001"} 2
http_request_duration_seconds_bucket{code="200",method="get",path="/api/v1/discovery/:name",service="discovery",le="+Inf"} 3 # {traceID="4bf92f3577b34da6a3ce929d0e0e4736"} 4.0 1.700000001123e+09
http_request_duration_seconds_sum{code="200",method="get",path="/api/v1/discovery/:name",service="discovery"} 4.3125
http_request_duration_seconds_count{code="200",method="get",path="/api/v1/discovery/:name",service="discovery"} 3
# HELP http_request_size_bytes Tracks the size of HTTP requests.
# TYPE http_request_size_bytes summary
http_request_size_bytes_sum{code="200",method="get",path="/api/v1/discovery/:name",service="discovery"} 200.0
http_request_size_bytes_count{code="200",method="get",path="/api/v1/discovery/:name",service="discovery"} 2
# HELP http_requests Tracks the number of HTTP requests.
# TYPE http_requests counter
http_requests_total{code="200",method="get",path="/api/v1/discovery/:name",service="discovery"} 2.0 # {traceID="4bf92f3577b34da6a3ce929d0e0e4736"} 1.0 1.700000001123e+09
http_requests_total{code="404",method="delete",path="",service="discovery"} 1.0
# EOF
)"},
  };
  // The fixture is set up once for both formats, so encoding in one must not disturb the other.
  for (const auto& [format, expected] : cases) EXPECT_EQ(Encoded(format), expected);
}

// Each value goes through a hand-made gauge, so that nothing but the number differs between the
// cases.
TEST(Encode, WritesNumbersAsScrapersParseThem) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string_view text, open_metrics;
  };
  // Neighbouring cases sit on both sides of the switch to exponent form: 123456 and 1e6 at the
  // upper end, 0.0001 and 0.000012 at the lower. 18446744073709551615 is not a double and rounds
  // to 2^64, hence the digits 1.8446744073709552e+19. OpenMetrics adds ".0" just where neither a
  // point nor an exponent is present.
  const Case cases[] = {
      {0, "0", "0.0"},
      {-0.0, "0", "0.0"},
      {1, "1", "1.0"},
      {-1, "-1", "-1.0"},
      {0.1, "0.1", "0.1"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {123456, "123456", "123456.0"},
      {1e6, "1e+06", "1e+06"},
      {1234567, "1.234567e+06", "1.234567e+06"},
      {0.0001, "0.0001", "0.0001"},
      {0.000012, "1.2e-05", "1.2e-05"},
      {1.5e300, "1.5e+300", "1.5e+300"},
      {5e-324, "5e-324", "5e-324"},
      {18446744073709551615.0, "1.8446744073709552e+19", "1.8446744073709552e+19"},
      {kInf, "+Inf", "+Inf"},
      {-kInf, "-Inf", "-Inf"},
      {std::nan(""), "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    std::vector<MetricFamily> families{
        {.name = "g", .help = "h", .type = Type::kGauge, .series = {{.value = c.value}}}};
    EXPECT_EQ(Encode(families, Format::kText),
              fmt::format("# HELP g h\n# TYPE g gauge\ng {}\n", c.text));
    // The same family again: only the number and the closing # EOF line may differ from the text
    // format.
    EXPECT_EQ(Encode(families, Format::kOpenMetrics),
              fmt::format("# HELP g h\n# TYPE g gauge\ng {}\n# EOF\n", c.open_metrics));
  }
}

TEST(Negotiate, PicksOpenMetricsOnlyWhenItIsTheMostPreferredUsableType) {
  struct Case {
    std::string_view accept;
    Format format;
    ExpositionOptions options = {};
  };
  // The cases cover a header with nothing usable, letter case and a quoted version, versions that
  // are not supported, weights, and the option that turns OpenMetrics off. With equal weights the
  // first entry wins, so "text/plain, application/openmetrics-text" stays with text. A weight that
  // is 0 or does not parse rules its entry out.
  const Case cases[] = {
      {"", Format::kText},
      {"*/*", Format::kText},
      {"application/openmetrics-text", Format::kOpenMetrics},
      {"application/openmetrics-text; version=1.0.0; charset=utf-8", Format::kOpenMetrics},
      {"Application/OpenMetrics-Text;Version=\"1.0.0\"", Format::kOpenMetrics},
      {"application/openmetrics-text;version=0.0.1", Format::kText},
      {"application/openmetrics-text;version=1.0.0,"
       "application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kOpenMetrics},
      {"text/plain;version=0.0.4;q=0.9, application/openmetrics-text;q=0.5", Format::kText},
      {"text/plain;version=1.0.0, application/openmetrics-text;q=0.5", Format::kOpenMetrics},
      {"text/plain, application/openmetrics-text", Format::kText},
      {"application/openmetrics-text;q=0", Format::kText},
      {"application/openmetrics-text;q=bad", Format::kText},
      {"application/openmetrics-text", Format::kText, {.open_metrics = false}},
  };
  for (const auto& c : cases) EXPECT_EQ(Negotiate(c.accept, c.options), c.format) << c.accept;
}

TEST(Negotiate, GzipOnlyWhenAcceptedWithAWeightAboveZero) {
  // Codings are compared whole and without regard to case: GZIP counts, x-gzip does not. An empty
  // header allows no compression.
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},           {"gzip", true},      {"deflate, gzip;q=0.5", true},
      {"GZIP", true},        {"gzip;q=0", false}, {"gzip;q=0.0", false},
      {"br, x-gzip", false}, {"identity", false},
  };
  for (const auto& [header, gzip] : cases) EXPECT_EQ(AcceptsGzip(header), gzip) << header;
}

// Inflates a complete gzip stream and fails the calling test when the stream is damaged or cut
// short.
std::string Gunzip(const std::string& data) {
  z_stream stream{};
  // 16 + 15 makes zlib expect a gzip header and trailer with the largest window, matching what the
  // Encoder asks of deflate.
  EXPECT_EQ(inflateInit2(&stream, 16 + 15), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[4096];
  int result = Z_OK;
  // Anything but Z_OK ends the loop: Z_STREAM_END on success, an error code for bad data, or
  // Z_BUF_ERROR when the input runs out early.
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  // zlib reports the end of the stream only after the checksum and length in the gzip trailer have
  // matched, so this also proves that Finish completed the stream.
  EXPECT_EQ(result, Z_STREAM_END);
  inflateEnd(&stream);
  return out;
}

TEST_F(SmallRegistry, ExposeNegotiatesFormatAndCompression) {
  auto plain = Expose(*registry_, "text/plain", "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(plain->content_encoding, "");
  // Expose streams through an Encoder while Encoded gathers first, so this holds the two paths to
  // the same bytes.
  EXPECT_EQ(plain->body, Encoded(Format::kText));
  // The text format leaves exemplars out, although the registry holds some.
  EXPECT_EQ(plain->body.find("traceID"), std::string::npos);

  auto open = Expose(*registry_, "application/openmetrics-text; version=1.0.0", "gzip, deflate");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->content_type, "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_EQ(open->content_encoding, "gzip");
  // Compares after unpacking, since the compressed bytes themselves depend on zlib.
  EXPECT_EQ(Gunzip(open->body), Encoded(Format::kOpenMetrics));
}

// Many series from a source, over several pieces of compressed text (about 0.2 MB of text).
constexpr int kSourceRows = 5'000;

TEST(Expose, WritesTheSeriesOfASourceAsGatheredAndCompressesThemPieceByPiece) {
  // Is both the collector and the source of its rows, which are made one at a time while they are
  // read. The rows come to about 203,000 bytes of text, so the 64 KiB limit is crossed three times
  // before Finish.
  class Rows final : public Collector, public SeriesSource {
   public:
    std::vector<Desc> Describe() const override { return {}; }
    Status Collect(std::vector<MetricFamily>& out) const override {
      // The family points to its source instead of listing series. The shared_ptr is built on an
      // empty owner, so it keeps nothing alive: this object must outlive the families it hands
      // out.
      out.push_back({.name = "cpu_usage",
                     .help = "cpu usage",
                     .source = std::shared_ptr<const SeriesSource>(std::shared_ptr<const void>(),
                                                                   this)});
      return {};
    }
    std::unique_ptr<SeriesCursor> Open() const override {
      class Cursor final : public SeriesCursor {
        bool Next(Series& out) override {
          // Returns false after the last row without touching out.
          if (row_ == kSourceRows) return false;
          // Six digits with leading zeros make the order by name the same as the order of the
          // rows.
          out.labels = {{"service", fmt::format("module-{:06}", row_)}};
          // row_ moves on only after label and value have used it. The last row, 4999, gets
          // 2499.5.
          out.value = row_++ * 0.5;
          return true;
        }
        int row_ = 0;
      };
      // Each reading gets a cursor of its own that starts at row 0, so the two Expose calls and
      // the Gather below see the same rows.
      return std::make_unique<Cursor>();
    }
  };
  Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<Rows>()));
  auto plain = Expose(registry, "", "");
  auto compressed = Expose(registry, "", "gzip");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(compressed);
  auto gathered = registry.Gather();
  ASSERT_TRUE(gathered);
  // Gather has read the source out into plain series, which is what Encode needs, as it looks at
  // nothing but family.series.
  ASSERT_EQ(gathered->at(0).series.size(), size_t{kSourceRows});
  EXPECT_EQ(plain->body, Encode(*gathered, Format::kText));
  // The last row must be there in full, so a row lost at the end of the stream would show.
  EXPECT_TRUE(plain->body.ends_with("cpu_usage{service=\"module-004999\"} 2499.5\n"));
  EXPECT_EQ(compressed->content_encoding, "gzip");
  EXPECT_EQ(Gunzip(compressed->body), plain->body);
}

// The collector's error must come back through Expose, with the registry's own words in front of
// it, and no exposition may be returned.
TEST(Expose, PassesOnAFailedGather) {
  class Failing final : public Collector {
    std::vector<Desc> Describe() const override { return {}; }
    Status Collect(std::vector<MetricFamily>&) const override {
      return Fail(errors::New("read failed"));
    }
  };
  Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<Failing>()));
  auto exposition = Expose(registry, "", "");
  ASSERT_FALSE(exposition);
  EXPECT_EQ(exposition.error().Text(), "metrics Registry Gather Collect failed: read failed");
}

// The real parser and linter of the text format (scripts/setup installs it).
TEST_F(SmallRegistry, PromtoolAcceptsTheTextFormat) {
  // The tool is optional on a developer's machine, so its absence skips the test instead of
  // failing it.
  if (!tools::testing::OnPath("promtool")) GTEST_SKIP() << "promtool is not installed";
  // Adds the process collector's metrics to those of the fixture, so the linter sees more than
  // hand-picked names and values.
  ASSERT_TRUE(
      WrapRegistererWith({{"service", "discovery"}}, registry_)->Register(NewProcessCollector()));
  EXPECT_EQ(tools::testing::PromtoolCheck(Encoded(Format::kText)), "0: ");
}

}  // namespace
}  // namespace tools::metrics
