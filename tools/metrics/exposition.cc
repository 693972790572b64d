/*
 * Turns metric families into the text a scraper reads and picks format and compression from the
 * request's headers. Expose negotiates both, then hands an Encoder to the gatherer, which feeds it
 * through Begin and Add; Finish closes the body and moves it out. Encoder and Encode drive the
 * same Writer, which appends to a string it holds by reference and remembers the current family's
 * name and type, so Begin must come before that family's Add calls. With gzip the string is a
 * staging buffer that is deflated into the body a piece at a time.
 */
#include "tools/metrics/exposition.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>

#include "tools/metrics/shape.h"
#include "tools/text/text.h"

namespace tools::metrics {
namespace {

constexpr std::string_view kCounterSuffix = "_total";
constexpr std::string_view kBucketSuffix = "_bucket";
constexpr std::string_view kSumSuffix = "_sum";
constexpr std::string_view kCountSuffix = "_count";
constexpr std::string_view kEof = "# EOF\n";

// Negotiation compares these names with tokens that ParseList has put in lower case, so they must
// be lower case themselves.
constexpr std::string_view kOpenMetricsMediaType = "application/openmetrics-text";
constexpr std::string_view kOpenMetricsVersion = "1.0.0";
constexpr std::string_view kTextMediaType = "text/plain";
constexpr std::string_view kTextVersion = "0.0.4";
constexpr std::string_view kGzip = "gzip";

// Scrapers parse numbers as the reference encoder writes them: the shortest digits that read back
// as the same double, in exponent form when the decimal exponent is below -4 or at least this.
constexpr int kExponentFormFrom = 6;

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
    case Type::kSummary:
      return "summary";
  }
  return "unknown";
}

// Takes the shortest round-trip digits from to_chars in scientific form and lays them out again.
// The value must be finite: the parsing relies on an 'e', which "inf" and "nan" lack.
void AppendShortest(std::string& out, double value) {
  // The longest doubles, such as -2.2250738585072014e-308, take 24 characters, so to_chars has
  // room enough and ec needs no check.
  char buffer[32];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, end - buffer);  // [-]d[.ddd]e(+|-)dd
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  std::string digits(1, text[0]);
  // A single digit has no point, as in "1e+06", and e is then 1. Otherwise the remaining digits
  // start at index 2: "1.5e+300" gives the digits "15".
  if (e > 1) digits.append(text.substr(2, e - 2));
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  bool negative_exponent = exponent_text.front() == '-';
  // from_chars reads a minus but rejects a plus, so the sign is taken off by hand and applied
  // afterwards.
  exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (negative_exponent) exponent = -exponent;

  if (exponent < -4 || exponent >= kExponentFormFrom) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    // The exponent gets at least two digits: 0.000012 becomes 1.2e-05, while 5e-324 keeps its
    // three.
    fmt::format_to(std::back_inserter(out), "e{}{:02}", exponent < 0 ? '-' : '+',
                   std::abs(exponent));
    return;
  }
  if (exponent < 0) {
    out += "0.";
    // 0.0001 has the digit "1" and exponent -4, so three zeros go between the point and the digit.
    out.append(-exponent - 1, '0');
    out += digits;
    return;
  }
  // The number of digits before the point. 200 has the digit "2" and exponent 2, so whole is 3 and
  // two zeros are padded; 4.3125 has exponent 0 and is split after the 4.
  size_t whole = exponent + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
    return;
  }
  out.append(digits, 0, whole);
  out += '.';
  out.append(digits, whole);
}

void AppendFloat(std::string& out, double value, Format format) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // The search for a point or exponent below must see this number alone; earlier text in out may
    // well contain both characters.
    size_t start = out.size();
    if (value == 0) {
      out += '0';  // also for -0
    } else {
      AppendShortest(out, value);
    }
    // OpenMetrics writes floats so that they never read as integers.
    if (format == Format::kOpenMetrics && out.find_first_of(".e", start) == std::string::npos)
      out += ".0";
  }
}

// Working byte by byte is fine for UTF-8, because the bytes of a multi-byte character are never
// equal to a backslash, newline or quote.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Appends samples to a string it does not own, which must outlive it. Start, then Float or Count,
// then End make up one line.
class Writer {
 public:
  Writer(std::string& out, Format format) : out_(out), format_(format) {}

  void Begin(const MetricFamily& family) {
    name_ = family.name;
    type_ = family.type;
    std::string_view name = Name();
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    // Quotes in help text are escaped for OpenMetrics alone. Newlines are escaped in both formats,
    // since a raw one would end the HELP line early.
    AppendEscaped(out_, family.help, /*quote=*/OpenMetrics());
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += TypeName(type_);
    out_ += '\n';
  }

  void Add(const Series& series) { WriteSeries(Name(), type_, series); }

  void Family(const MetricFamily& family) {
    Begin(family);
    for (const Series& series : family.series) Add(series);
  }

 private:
  bool OpenMetrics() const { return format_ == Format::kOpenMetrics; }

  // OpenMetrics names a counter's family without its "_total".
  std::string_view Name() const {
    std::string_view name = name_;
    // http_requests_total becomes http_requests here, and WriteSeries puts the suffix back on the
    // sample line. In the text format the name stays whole and gets no suffix there.
    if (OpenMetrics() && type_ == Type::kCounter && name.ends_with(kCounterSuffix)) {
      name.remove_suffix(kCounterSuffix.size());
    }
    return name;
  }

  void WriteSeries(std::string_view name, Type type, const Series& series) {
    switch (type) {
      case Type::kCounter:
        Start(name, OpenMetrics() ? kCounterSuffix : "", series.labels);
        Float(series.value);
        End(series.exemplar);
        return;
      case Type::kGauge:
        Start(name, "", series.labels);
        Float(series.value);
        End();
        return;
      case Type::kHistogram:
        // Bucket counts arrive cumulative already, so they are written as they are, in the order
        // given.
        for (const Bucket& bucket : series.buckets) {
          Start(name, kBucketSuffix, series.labels, bucket.upper_bound);
          Count(bucket.cumulative_count);
          End(bucket.exemplar);
        }
        [[fallthrough]];
      case Type::kSummary:
        Start(name, kSumSuffix, series.labels);
        Float(series.sum);
        End();
        Start(name, kCountSuffix, series.labels);
        Count(series.count);
        End();
        return;
    }
  }

  void Start(std::string_view name, std::string_view suffix, const Labels& labels,
             std::optional<double> upper_bound = std::nullopt) {
    out_ += name;
    out_ += suffix;
    if (!labels.empty() || upper_bound) {
      out_ += '{';
      for (const Label& label : labels) WriteLabel(label.name, label.value);
      if (upper_bound) {
        // A label ends in a quote, so a last character of '{' means that nothing has been written
        // inside the braces yet.
        if (out_.back() != '{') out_ += ',';
        out_ += metrics_internal::kBucketLabel;
        out_ += "=\"";
        // The bound follows the format's rule for floats: a bound of 1 reads le="1" in the text
        // format and le="1.0" in OpenMetrics.
        Float(*upper_bound);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
  }

  void WriteLabel(std::string_view name, std::string_view value) {
    if (out_.back() != '{') out_ += ',';
    out_ += name;
    out_ += "=\"";
    AppendEscaped(out_, value, /*quote=*/true);
    out_ += '"';
  }

  void Float(double value) { AppendFloat(out_, value, format_); }

  // Counts are integers in OpenMetrics; the text format writes them like any other value.
  void Count(uint64_t count) {
    if (OpenMetrics()) {
      fmt::format_to(std::back_inserter(out_), "{}", count);
    } else {
      // Going through a double means that large counts take exponent form: 1234567 is written as
      // 1.234567e+06.
      Float(static_cast<double>(count));
    }
  }

  void End(const std::optional<Exemplar>& exemplar = std::nullopt) {
    if (exemplar && OpenMetrics()) {
      out_ += " # {";
      for (const Label& label : exemplar->labels) WriteLabel(label.name, label.value);
      out_ += "} ";
      Float(exemplar->value);
      out_ += ' ';
      // Whole seconds plus the fraction: dividing the nanoseconds since the epoch by 1e9 rounds
      // twice and prints 1.7000000001230001e+09 for 1700000000.123.
      auto since_epoch = exemplar->timestamp.time_since_epoch();
      // floor rounds down before the epoch too, so the fraction is never negative: -0.25 s splits
      // into -1 s and 0.75 s.
      auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
      auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
      Float(static_cast<double>(seconds.count()) + static_cast<double>(fraction.count()) / 1e9);
    }
    out_ += '\n';
  }

  std::string& out_;
  Format format_;
  std::string name_;  // of the family being written
  Type type_ = Type::kGauge;
};

// One entry of an Accept or Accept-Encoding list, with the parameters negotiation looks at.
struct Entry {
  std::string token;  // media type or coding, lower case
  std::string version;
  double q = 1;
};

// Splits the header at commas and each element at semicolons. Elements without a token, as between
// the commas of "a,,b", are dropped, and parameters other than q and version are ignored.
std::vector<Entry> ParseList(std::string_view header) {
  std::vector<Entry> entries;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view element = header.substr(0, comma);
    // The last element needs its own case: npos + 1 wraps to 0, so substr would return the whole
    // header again and the loop would not end.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semicolon = element.find(';');
    Entry entry{.token = text::AsciiLower(text::TrimOws(element.substr(0, semicolon)))};
    if (entry.token.empty()) continue;
    while (semicolon != std::string_view::npos) {
      element.remove_prefix(semicolon + 1);
      // The position of the next semicolon is found before the parameter is looked at, so the
      // continue for a parameter without '=' still moves forward.
      semicolon = element.find(';');
      std::string_view parameter = element.substr(0, semicolon);
      size_t equals = parameter.find('=');
      if (equals == std::string_view::npos) continue;
      std::string name = text::AsciiLower(text::TrimOws(parameter.substr(0, equals)));
      std::string_view value = text::TrimOws(parameter.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (name == "q") {
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), entry.q);
        // A weight that does not parse completely or lies outside 0 to 1 counts as 0, which rules
        // the entry out instead of leaving it the default weight of 1.
        if (ec != std::errc() || end != value.data() + value.size() || entry.q < 0 || entry.q > 1)
          entry.q = 0;
      } else if (name == "version") {
        entry.version = value;
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

std::string_view ContentType(Format format) {
  return format == Format::kOpenMetrics ? kOpenMetricsContentType : kTextContentType;
}

std::string Encode(const std::vector<MetricFamily>& families, Format format) {
  std::string out;
  Writer writer(out, format);
  for (const MetricFamily& family : families) writer.Family(family);
  if (format == Format::kOpenMetrics) out += kEof;
  return out;
}

// Text is written into the body, or, compressed, into a piece that is deflated into the body
// whenever it reaches kGzipPiece; the body grows by kGzipPiece at a time as well.
struct Encoder::State {
  // The writer refers to text or body inside this very object, so both are declared before it and
  // a State must not be moved or copied.
  State(Format format, bool gzip) : format(format), gzip(gzip), writer(gzip ? text : body, format) {}

  // Compresses the whole of text and empties it. Free output space carries over to the next call,
  // so between calls body is usually longer than the bytes really written.
  Status Deflate(int flush) {
    stream.next_in = reinterpret_cast<Bytef*>(text.data());
    stream.avail_in = static_cast<uInt>(text.size());
    int result = Z_OK;
    do {
      if (stream.avail_out == 0) {
        size_t written = body.size();
        // resize may move the body's storage, which is harmless here: the old output space is used
        // up, and next_out is set anew right after.
        body.resize(written + kGzipPiece);
        stream.next_out = reinterpret_cast<Bytef*>(body.data() + written);
        stream.avail_out = static_cast<uInt>(kGzipPiece);
      }
      result = deflate(&stream, flush);
      // Z_BUF_ERROR is not a failure. It occurs when the output was filled exactly and nothing is
      // left to do; the fresh space then stays unused and the loop ends.
      if (result == Z_STREAM_ERROR) return Fail(errors::New("metrics Expose deflate failed"));
    } while (stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    text.clear();
    return {};
  }

  static constexpr size_t kGzipPiece = 64 * 1024;
  Format format;
  bool gzip;
  std::string body;
  std::string text;  // compressed only: written, not yet deflated
  Writer writer;
  z_stream stream{};
  // Set once deflateInit2 has succeeded; without it there is no zlib state to feed or to free.
  bool deflating = false;
  std::optional<Error> failed;
};

Encoder::Encoder(Format format, bool gzip) : state_(std::make_unique<State>(format, gzip)) {
  if (!gzip) return;
  // 16 + 15: a gzip header and trailer around a deflate stream with the largest window.
  if (deflateInit2(&state_->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    // A constructor has no result to return, so the error waits here until Finish reports it.
    state_->failed = errors::New("metrics Expose deflateInit2 failed");
    return;
  }
  state_->deflating = true;
  // Add checks the size after a whole series is written, so text runs past 64 KiB by up to that
  // series; the extra 16 KiB leaves room for it.
  state_->text.reserve(State::kGzipPiece + State::kGzipPiece / 4);
}

Encoder::~Encoder() {
  if (state_->deflating) deflateEnd(&state_->stream);
}

void Encoder::Begin(const MetricFamily& family) { state_->writer.Begin(family); }

void Encoder::Add(const Series& series) {
  state_->writer.Add(series);
  if (state_->deflating && !state_->failed && state_->text.size() >= State::kGzipPiece) {
    if (auto deflated = state_->Deflate(Z_NO_FLUSH); !deflated) state_->failed = deflated.error();
  }
}

// Moves the body out of the state, hence the call on an rvalue: an Encoder gives one answer and is
// then spent.
Result<Exposition> Encoder::Finish() && {
  State& state = *state_;
  std::string& text = state.gzip ? state.text : state.body;
  if (state.format == Format::kOpenMetrics) text += kEof;
  if (state.deflating && !state.failed) {
    if (auto deflated = state.Deflate(Z_FINISH); !deflated) state.failed = deflated.error();
    // The body grew in steps of 64 KiB, so its unused tail is cut off: 70,000 compressed bytes sit
    // in 131,072 until here.
    state.body.resize(state.stream.total_out);
  }
  if (state.failed) return Fail(*state.failed);
  Exposition exposition{.content_type = std::string(ContentType(state.format)),
                        .body = std::move(state.body)};
  if (state.gzip) exposition.content_encoding = kGzip;
  return exposition;
}

Format Negotiate(std::string_view accept, ExpositionOptions options) {
  Format chosen = Format::kText;
  // Starting at 0 with a strict comparison means that an entry with q=0 is never chosen.
  double chosen_q = 0;
  for (const Entry& entry : ParseList(accept)) {
    std::optional<Format> format;
    if (entry.token == kOpenMetricsMediaType && options.open_metrics &&
        (entry.version.empty() || entry.version == kOpenMetricsVersion)) {
      format = Format::kOpenMetrics;
    } else if (entry.token == kTextMediaType &&
               (entry.version.empty() || entry.version == kTextVersion)) {
      format = Format::kText;
    }
    // The first of equally preferred entries wins.
    if (format && entry.q > chosen_q) {
      chosen = *format;
      chosen_q = entry.q;
    }
  }
  return chosen;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  return std::ranges::any_of(ParseList(accept_encoding), [](const Entry& entry) {
    return entry.token == kGzip && entry.q > 0;
  });
}

Result<Exposition> Expose(const Gatherer& gatherer, std::string_view accept,
                          std::string_view accept_encoding, ExpositionOptions options) {
  Encoder encoder(Negotiate(accept, options), AcceptsGzip(accept_encoding));
  // On a gathering error the encoder is dropped with whatever it had written, so no partial body
  // gets out.
  if (auto gathered = gatherer.GatherTo(encoder); !gathered) return Fail(gathered.error());
  return std::move(encoder).Finish();
}

}  // namespace tools::metrics
