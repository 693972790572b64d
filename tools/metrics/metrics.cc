/*
 * Implements counters, gauges, histograms and summaries, single or as a Vec with one child per
 * combination of label values. A New... function builds an immutable Shape (description and bucket
 * bounds) that a Vec shares with its children. Updates go to relaxed atomics without a lock;
 * Collect copies the current numbers out through Snapshot, so a snapshot taken during updates may
 * hold one number of an observation and not yet another. Exemplars sit in slots guarded by a small
 * busy flag, and a Vec's map of children has a shared mutex. Misuse, such as a wrong number of
 * label values, throws Panic.
 */
#include "tools/metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "tools/metrics/shape.h"
#include "tools/text/text.h"

namespace tools::metrics {
namespace metrics_internal {
namespace {

// OpenMetrics' limit on the label names and values of one exemplar, in characters.
constexpr size_t kMaxExemplarRunes = 128;

// The number of characters of well-formed UTF-8 text; nothing for other text. ASCII, the usual
// case on the exemplar path, is counted without decoding.
std::optional<size_t> Utf8Length(std::string_view text) {
  size_t length = 0;
  // The body moves i by whole characters while the loop header counts them, also after the
  // continue.
  for (size_t i = 0; i < text.size(); ++length) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
    // for ASCII.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t sequence = text::Utf8SequenceLength(text, i);
    if (sequence == 0) return std::nullopt;
    i += sequence;
  }
  return length;
}

// Throws when the exemplar breaks a rule. Callers run it before they change any number, so a
// rejected exemplar leaves the metric as it was.
void CheckExemplar(const Labels& labels) {
  size_t runes = 0;
  for (const Label& label : labels) {
    if (!IsLabelName(label.name)) {
      throw Panic(fmt::format("metrics: invalid exemplar label name \"{}\"", label.name));
    }
    std::optional<size_t> value_runes = Utf8Length(label.value);
    if (!value_runes)
      throw Panic(fmt::format("metrics: exemplar label {} is not UTF-8", label.name));
    // A valid label name is plain ASCII, so its size is its number of characters. A traceID with
    // 32 hex digits uses 7 + 32 = 39 of the 128.
    runes += label.name.size() + *value_runes;
  }
  if (runes > kMaxExemplarRunes) {
    throw Panic(fmt::format("metrics: exemplar labels hold {} characters, more than {}", runes,
                            kMaxExemplarRunes));
  }
}

bool IsNameChar(char c, bool first, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':') ||
         (!first && c >= '0' && c <= '9');
}

bool IsName(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsNameChar(name[i], i == 0, colon)) return false;
  }
  return true;
}

// Clears the busy flag on every way out, also when copying the labels throws; otherwise Load would
// wait forever.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(std::atomic<bool>& busy) : busy_(busy) {}
  ~ReleaseOnExit() { busy_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool>& busy_;
};

}  // namespace

bool IsMetricName(std::string_view name) { return IsName(name, /*colon=*/true); }
bool IsLabelName(std::string_view name) { return IsName(name, /*colon=*/false); }

bool IsUtf8(std::string_view text) { return Utf8Length(text).has_value(); }

void SortByName(Labels& labels) { std::ranges::sort(labels, {}, &Label::name); }

std::string SeriesText(std::string_view name, const Labels& labels) {
  std::string text(name);
  if (labels.empty()) return text;
  text += '{';
  for (const Label& label : labels) {
    // The text ends in '{' just before the first label, because a written label ends in a quote.
    if (text.back() != '{') text += ',';
    text += fmt::format("{}=\"{}\"", label.name, label.value);
  }
  text += '}';
  return text;
}

// Called while metrics are updated, so it never waits: when another thread holds the slot, this
// exemplar is dropped.
void ExemplarSlot::Store(const Labels& labels, double value, Timestamp at) {
  // exchange returns the old value, so true means that someone else is in the slot. Its acquire
  // pairs with the release in ReleaseOnExit, which makes the previous holder's writes visible
  // here.
  if (busy_.exchange(true, std::memory_order_acquire)) return;
  ReleaseOnExit release(busy_);
  exemplar_.labels = labels;  // reuses the slot's strings: no allocation once warm
  exemplar_.value = value;
  exemplar_.timestamp = at;
  set_ = true;
}

// Waits for the slot, unlike Store, as a snapshot should not lose an exemplar just because one is
// being written. Although const, it takes the same flag.
std::optional<Exemplar> ExemplarSlot::Load() const {
  while (busy_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  ReleaseOnExit release(busy_);
  if (!set_) return std::nullopt;
  // The copy is made before release is destroyed, so it is still protected by the flag.
  return exemplar_;
}

SingleSeries::SingleSeries(std::shared_ptr<const Shape> shape, Labels labels)
    : shape_(std::move(shape)), labels_(std::move(labels)) {}

std::vector<Desc> SingleSeries::Describe() const { return {shape_->desc}; }

// Reports its one series even when nothing was ever recorded, whereas a Vec without children
// reports nothing.
Status SingleSeries::Collect(std::vector<MetricFamily>& out) const {
  const Desc& desc = shape_->desc;
  MetricFamily family{.name = desc.name, .help = desc.help, .type = desc.type};
  family.series.push_back(Series{.labels = labels_});
  Snapshot(family.series.back());
  out.push_back(std::move(family));
  return {};
}

}  // namespace metrics_internal

using metrics_internal::Shape;

// ---- Counter ----

Counter::Counter(std::shared_ptr<const Shape> shape, Labels labels)
    : SingleSeries(std::move(shape), std::move(labels)) {}

void Counter::Inc() { whole_.fetch_add(1, std::memory_order_relaxed); }

// Splits the counter in two: whole amounts go to an integer, others to a double. Add(3) raises
// whole_ by 3, Add(2.5) raises fraction_ by 2.5. The integer keeps counting exactly past 2^53,
// where adding 1 to a double can change nothing.
void Counter::Add(double value) {
  if (value < 0) throw Panic(fmt::format("metrics: counter {} cannot decrease", shape_->desc.name));
  // Below 2^53 every whole number is a double, so whole increments can go to the integer part.
  constexpr double kWholeLimit = 9007199254740992.0;
  if (value < kWholeLimit && value == std::floor(value)) {
    whole_.fetch_add(static_cast<uint64_t>(value), std::memory_order_relaxed);
    return;
  }
  fraction_.fetch_add(value, std::memory_order_relaxed);
}

void Counter::IncWithExemplar(const Labels& exemplar, Timestamp at) {
  AddWithExemplar(1, exemplar, at);
}

void Counter::AddWithExemplar(double value, const Labels& exemplar, Timestamp at) {
  // The order matters: a bad exemplar throws before the counter moves, and a negative value throws
  // in Add before the exemplar is stored.
  metrics_internal::CheckExemplar(exemplar);
  Add(value);
  exemplar_.Store(exemplar, value, at);
}

// The two loads are not one atomic step, but an Add touches just one of the parts, so no amount is
// ever seen half added.
double Counter::Value() const {
  return static_cast<double>(whole_.load(std::memory_order_relaxed)) +
         fraction_.load(std::memory_order_relaxed);
}

void Counter::Snapshot(Series& out) const {
  out.value = Value();
  out.exemplar = exemplar_.Load();
}

// ---- Gauge ----

Gauge::Gauge(std::shared_ptr<const Shape> shape, Labels labels)
    : SingleSeries(std::move(shape), std::move(labels)) {}

void Gauge::Set(double value) { value_.store(value, std::memory_order_relaxed); }
void Gauge::Add(double value) { value_.fetch_add(value, std::memory_order_relaxed); }
double Gauge::Value() const { return value_.load(std::memory_order_relaxed); }
void Gauge::Snapshot(Series& out) const { out.value = Value(); }

// ---- Histogram ----

struct Histogram::Cell {
  // Counts this bucket's own observations; Snapshot adds them up into the cumulative counts that
  // scrapers expect.
  std::atomic<uint64_t> count{0};
  metrics_internal::ExemplarSlot exemplar;
};

// The one cell beyond the bounds is the +Inf bucket. The bounds are read through shape_, since the
// shape parameter has already been moved into the base class.
Histogram::Histogram(std::shared_ptr<const Shape> shape, Labels labels)
    : SingleSeries(std::move(shape), std::move(labels)),
      bounds_(shape_->bounds),
      cells_(std::make_unique<Cell[]>(bounds_.size() + 1)) {}

// Defined here because destroying cells_ needs the complete Cell type.
Histogram::~Histogram() = default;

// Finds the first bound not below the value, so bounds are inclusive: with 0.1 and 0.15, the value
// 0.1 goes to cell 0, 0.12 to cell 1 and 4 to the last. NaN needs its own case, because its
// comparisons are false and the search would return cell 0.
size_t Histogram::BucketOf(double value) const {
  if (std::isnan(value)) return bounds_.size();  // only the +Inf bucket counts it
  return std::ranges::lower_bound(bounds_, value) - bounds_.begin();
}

// Count and sum are separate atomics, so a snapshot in between can hold the observation in one and
// not in the other.
void Histogram::Observe(double value) {
  cells_[BucketOf(value)].count.fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

void Histogram::ObserveWithExemplar(double value, const Labels& exemplar, Timestamp at) {
  metrics_internal::CheckExemplar(exemplar);
  // The cell is looked up once, so the exemplar lands in the bucket that counted its value.
  Cell& cell = cells_[BucketOf(value)];
  cell.count.fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
  cell.exemplar.Store(exemplar, value, at);
}

void Histogram::Snapshot(Series& out) const {
  // The count is the buckets' total, so it always equals the +Inf bucket even while observations
  // land during the snapshot.
  uint64_t cumulative = 0;
  out.buckets.reserve(bounds_.size() + 1);
  // Runs one step past the bounds for the +Inf bucket. Cells holding 1, 0, 0, 1, 0, 1 come out as
  // 1, 1, 1, 2, 2, 3.
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += cells_[i].count.load(std::memory_order_relaxed);
    double bound = i < bounds_.size() ? bounds_[i] : std::numeric_limits<double>::infinity();
    out.buckets.push_back(Bucket{.upper_bound = bound,
                                 .cumulative_count = cumulative,
                                 .exemplar = cells_[i].exemplar.Load()});
  }
  out.count = cumulative;
  out.sum = sum_.load(std::memory_order_relaxed);
}

// ---- Summary ----

Summary::Summary(std::shared_ptr<const Shape> shape, Labels labels)
    : SingleSeries(std::move(shape), std::move(labels)) {}

void Summary::Observe(double value) {
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

void Summary::Snapshot(Series& out) const {
  out.count = count_.load(std::memory_order_relaxed);
  out.sum = sum_.load(std::memory_order_relaxed);
}

// ---- Vectors ----

namespace {

// Children are keyed by their label values; lookups hash the caller's string_views without
// building a key.
struct ValuesHash {
  using is_transparent = void;
  // Each value is hashed as a string_view, so a stored vector of strings and a caller's span of
  // views with the same text get the same hash. A find without building a key depends on that.
  template <typename Values>
  size_t operator()(const Values& values) const {
    // Starting from the size and mixing step by step makes the order of the values count, so "a",
    // "b" and "b", "a" will normally hash differently.
    size_t hash = values.size();
    for (std::string_view value : values) {
      hash ^=
          std::hash<std::string_view>{}(value) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    }
    return hash;
  }
};

struct ValuesEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return std::ranges::equal(a, b, [](std::string_view x, std::string_view y) { return x == y; });
  }
};

}  // namespace

template <typename Child>
struct Vec<Child>::Children {
  // Guards the map, not the children, which are updated through their own atomics. Children are
  // never erased here and sit behind unique_ptr, so a reference from WithLabelValues stays valid
  // as long as the Vec lives.
  mutable std::shared_mutex mutex;
  std::unordered_map<std::vector<std::string>, std::unique_ptr<Child>, ValuesHash, ValuesEqual>
      by_values;
};

template <typename Child>
Vec<Child>::Vec(std::shared_ptr<const Shape> shape)
    : shape_(std::move(shape)), children_(std::make_unique<Children>()) {}

template <typename Child>
Vec<Child>::~Vec() = default;

template <typename Child>
Child& Vec<Child>::WithLabelValues(std::span<const std::string_view> values) {
  {
    // The usual case: the child exists, and readers share the lock without blocking each other.
    std::shared_lock lock(children_->mutex);
    auto found = children_->by_values.find(values);
    if (found != children_->by_values.end()) return *found->second;
  }
  const Desc& desc = shape_->desc;
  // Checked only after a miss. Keys are stored with the right number of values, so a wrong number
  // cannot have been found above.
  if (values.size() != desc.label_names.size()) {
    throw Panic(fmt::format("metrics: {} takes {} label values, got {}", desc.name,
                            desc.label_names.size(), values.size()));
  }
  Labels labels = desc.const_labels;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!metrics_internal::IsUtf8(values[i])) {
      throw Panic(fmt::format("metrics: {} label {} is not UTF-8", desc.name, desc.label_names[i]));
    }
    labels.push_back(Label{desc.label_names[i], std::string(values[i])});
  }
  // Constant labels and the new ones were merely appended to one another; sorting brings them into
  // one order by name.
  metrics_internal::SortByName(labels);
  auto child = std::make_unique<Child>(shape_, std::move(labels));
  std::unique_lock lock(children_->mutex);
  // Two threads can both miss above and build a child each. try_emplace keeps the first, and the
  // second thread drops its own and gets the stored one, so both update the same child.
  auto [it, inserted] = children_->by_values.try_emplace(
      std::vector<std::string>(values.begin(), values.end()), std::move(child));
  return *it->second;
}

template <typename Child>
std::vector<Desc> Vec<Child>::Describe() const {
  return {shape_->desc};
}

template <typename Child>
Status Vec<Child>::Collect(std::vector<MetricFamily>& out) const {
  const Desc& desc = shape_->desc;
  MetricFamily family{.name = desc.name, .help = desc.help, .type = desc.type};
  {
    // Shared as well, so lookups of existing children go on during collection; just the adding of
    // a child has to wait.
    std::shared_lock lock(children_->mutex);
    family.series.reserve(children_->by_values.size());
    for (const auto& [values, child] : children_->by_values) {
      family.series.push_back(Series{.labels = child->SeriesLabels()});
      child->Snapshot(family.series.back());
    }
  }
  // Without children there is no family, which spares the output a header without samples.
  if (!family.series.empty()) out.push_back(std::move(family));
  return {};
}

// The member templates are defined in this file alone, so other code links against these four
// instantiations; a new kind of Vec needs a line here.
template class Vec<Counter>;
template class Vec<Gauge>;
template class Vec<Histogram>;
template class Vec<Summary>;

// ---- Construction ----

namespace {

std::shared_ptr<const Shape> MakeShape(std::string name, std::string help, Type type,
                                       Labels const_labels, std::vector<std::string> label_names,
                                       std::vector<double> bounds = {}) {
  // Only the constant labels are sorted. label_names keep the caller's order, since
  // WithLabelValues matches values to names by position.
  metrics_internal::SortByName(const_labels);
  return std::make_shared<const Shape>(Shape{.desc = {.name = std::move(name),
                                                      .help = std::move(help),
                                                      .type = type,
                                                      .const_labels = std::move(const_labels),
                                                      .label_names = std::move(label_names)},
                                             .bounds = std::move(bounds)});
}

// Drops a closing +Inf, because the histogram adds that bucket itself: 1, 2, +Inf becomes 1, 2.
// Equal or falling bounds throw, as the binary search in BucketOf needs them in order. An empty
// list is allowed and leaves just the +Inf bucket.
std::vector<double> CheckedBounds(std::vector<double> bounds) {
  if (!bounds.empty() && bounds.back() == std::numeric_limits<double>::infinity())
    bounds.pop_back();
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (std::isnan(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
      throw Panic("metrics: histogram buckets must increase strictly");
    }
  }
  return bounds;
}

template <typename Instrument>
std::shared_ptr<Instrument> MakeSingle(std::shared_ptr<const Shape> shape) {
  // Copied before shape is moved away in the next line.
  Labels labels = shape->desc.const_labels;
  return std::make_shared<Instrument>(std::move(shape), std::move(labels));
}

}  // namespace

// Joins the parts that are not empty with underscores: "http", "" and "requests_total" give
// "http_requests_total".
std::string FullName(std::string_view name_space, std::string_view subsystem,
                     std::string_view name) {
  std::string full;
  for (std::string_view part : {name_space, subsystem, name}) {
    if (part.empty()) continue;
    if (!full.empty()) full += '_';
    full += part;
  }
  return full;
}

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  if (count < 1 || start <= 0 || factor <= 1) {
    throw Panic("metrics: ExponentialBuckets needs count >= 1, start > 0 and factor > 1");
  }
  std::vector<double> bounds;
  bounds.reserve(count);
  // Multiplies step by step, so rounding carries on from bound to bound: 0.1 with factor 1.5 gives
  // 0.15000000000000002 next, not 0.15.
  for (int i = 0; i < count; ++i, start *= factor) bounds.push_back(start);
  return bounds;
}

// With no label names, the constant labels are the whole label set of the one series.
std::shared_ptr<Counter> NewCounter(Opts opts) {
  return MakeSingle<Counter>(MakeShape(std::move(opts.name), std::move(opts.help), Type::kCounter,
                                       std::move(opts.const_labels), {}));
}

std::shared_ptr<Gauge> NewGauge(Opts opts) {
  return MakeSingle<Gauge>(MakeShape(std::move(opts.name), std::move(opts.help), Type::kGauge,
                                     std::move(opts.const_labels), {}));
}

std::shared_ptr<Histogram> NewHistogram(HistogramOpts opts) {
  return MakeSingle<Histogram>(MakeShape(std::move(opts.name), std::move(opts.help),
                                         Type::kHistogram, std::move(opts.const_labels), {},
                                         CheckedBounds(std::move(opts.buckets))));
}

std::shared_ptr<Summary> NewSummary(Opts opts) {
  return MakeSingle<Summary>(MakeShape(std::move(opts.name), std::move(opts.help), Type::kSummary,
                                       std::move(opts.const_labels), {}));
}

std::shared_ptr<CounterVec> NewCounterVec(Opts opts, std::vector<std::string> label_names) {
  return std::make_shared<CounterVec>(MakeShape(std::move(opts.name), std::move(opts.help),
                                                Type::kCounter, std::move(opts.const_labels),
                                                std::move(label_names)));
}

std::shared_ptr<GaugeVec> NewGaugeVec(Opts opts, std::vector<std::string> label_names) {
  return std::make_shared<GaugeVec>(MakeShape(std::move(opts.name), std::move(opts.help),
                                              Type::kGauge, std::move(opts.const_labels),
                                              std::move(label_names)));
}

// The bounds are checked here, once; the children read them from the Shape they share.
std::shared_ptr<HistogramVec> NewHistogramVec(HistogramOpts opts,
                                              std::vector<std::string> label_names) {
  return std::make_shared<HistogramVec>(MakeShape(
      std::move(opts.name), std::move(opts.help), Type::kHistogram, std::move(opts.const_labels),
      std::move(label_names), CheckedBounds(std::move(opts.buckets))));
}

std::shared_ptr<SummaryVec> NewSummaryVec(Opts opts, std::vector<std::string> label_names) {
  return std::make_shared<SummaryVec>(MakeShape(std::move(opts.name), std::move(opts.help),
                                                Type::kSummary, std::move(opts.const_labels),
                                                std::move(label_names)));
}

}  // namespace tools::metrics
