// Prometheus instruments, their registry and the collector interface.
//
// Instruments are counters, gauges, histograms with explicit buckets and summaries that keep
// only their sum and count. A `...Vec` holds one instrument per combination of label values;
// `WithLabelValues` finds or makes it and returns a reference that stays valid as long as the
// vector lives, so a caller may keep it. Recording (Inc, Add, Set, Observe) is lock-free: one or
// two atomic operations; finding a child takes a shared lock on the vector's map.
//
// Counters and histogram buckets also keep the latest exemplar (a small label set such as the
// request's trace identifier, the observed value and the time), which only the OpenMetrics
// encoding shows (tools/metrics/exposition.h). Storing one never waits either: a slot that is
// busy just then keeps the exemplar being written.
//
//   auto registry = std::make_shared<metrics::Registry>();
//   auto requests = metrics::NewCounterVec(
//       {.name = "http_requests_total", .help = "...", .const_labels = {{"service", "discovery"}}},
//       {"method", "code", "path"});
//   if (auto ok = registry->Register(requests); !ok) ...;  // ErrAlreadyRegistered, bad names
//   metrics::Counter& hits = requests->WithLabelValues({"get", "200", "/api/v1/discovery/:name"});
//   hits.IncWithExemplar({{"traceID", trace_id}});
//   auto families = registry->Gather();  // sorted, ready for the encoders (exposition.h)
//
// Custom collectors implement `Collector`: Describe names the families they will produce (the
// registry checks names and conflicts against it), Collect appends the current values. A collector
// of many series (one per module) hands them over through a `SeriesSource` instead of copying
// them, and `GatherTo` passes them on one at a time, so a scrape never holds all of them at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/errors.h"

namespace tools::metrics {

struct Label {
  std::string name;
  std::string value;
  friend bool operator==(const Label&, const Label&) = default;
};
using Labels = std::vector<Label>;

using Clock = std::chrono::system_clock;
using Timestamp = Clock::time_point;

enum class Type { kCounter, kGauge, kHistogram, kSummary };

// ---- What a registry gathers and the encoders write ----

struct Exemplar {
  Labels labels;
  double value = 0;
  Timestamp timestamp;
};

struct Bucket {
  double upper_bound = 0;  // the last bucket's is +Inf
  uint64_t cumulative_count = 0;
  std::optional<Exemplar> exemplar;
};

// One series of a family: its full label set (sorted by name) and its values.
struct Series {
  Labels labels;
  double value = 0;                  // counter, gauge
  std::optional<Exemplar> exemplar;  // counter
  uint64_t count = 0;                // histogram, summary
  double sum = 0;                    // histogram, summary
  std::vector<Bucket> buckets;       // histogram
};

// Reads a collector's series one at a time, in the order Gather sorts them (by label values,
// labels taken by name); it may hold the collector's lock until it is destroyed.
class SeriesCursor {
 public:
  virtual ~SeriesCursor() = default;
  // Replaces everything in `out` with the next series (reusing its strings); false after the last.
  virtual bool Next(Series& out) = 0;
};

class SeriesSource {
 public:
  virtual ~SeriesSource() = default;
  virtual std::unique_ptr<SeriesCursor> Open() const = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  Type type = Type::kGauge;
  std::vector<Series> series;
  // Further series of a collected family, read only when it is written; a gathered family has
  // them all in `series`.
  std::shared_ptr<const SeriesSource> source;
};

// What a collector promises to produce: one family name with its help, type and label names.
struct Desc {
  std::string name;
  std::string help;
  Type type = Type::kGauge;
  Labels const_labels;
  std::vector<std::string> label_names;  // the variable labels
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<Desc> Describe() const = 0;
  // Appends the current values; may leave out families it cannot read just now.
  virtual Status Collect(std::vector<MetricFamily>& out) const = 0;
};

// ---- Registries ----

// The error (reachable with errors::Is) when a collector's name and constant labels are taken.
const Error& ErrAlreadyRegistered();

class Registerer {
 public:
  virtual ~Registerer() = default;
  // Refuses invalid names, a family name and constant label values that are registered already,
  // and a family name registered before with another help, type or set of label names. Series
  // that differ only in constant label values (one gauge per module) may share a name.
  virtual Status Register(std::shared_ptr<Collector> collector) = 0;
  // Takes back a collector registered through this registerer, so that its series are no longer
  // gathered and its name and constant labels are free again; false when it is not registered.
  virtual bool Unregister(const std::shared_ptr<Collector>& collector) = 0;
};

// Takes gathered families a series at a time: Begin with a family's name, help and type (no
// series), then each of its series.
class GatherSink {
 public:
  virtual ~GatherSink() = default;
  virtual void Begin(const MetricFamily& family) = 0;
  virtual void Add(const Series& series) = 0;
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  // Families sorted by name, series by label values; empty families are left out. Fails when a
  // collector fails or two collectors produced the same series or disagree on a family.
  virtual Result<std::vector<MetricFamily>> Gather() const = 0;
  // What Gather returns, handed to `sink` as it is read, without a copy of all series. A failure
  // may come after part of it was handed over. This default gathers first.
  virtual Status GatherTo(GatherSink& sink) const;
};

class Registry final : public Registerer, public Gatherer {
 public:
  Registry();
  ~Registry() override;
  Status Register(std::shared_ptr<Collector> collector) override;
  bool Unregister(const std::shared_ptr<Collector>& collector) override;
  Result<std::vector<MetricFamily>> Gather() const override;
  Status GatherTo(GatherSink& sink) const override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A registerer that adds `labels` as constant labels to everything registered through it.
std::shared_ptr<Registerer> WrapRegistererWith(Labels labels, std::shared_ptr<Registerer> inner);

// ---- Instruments ----

struct Opts {
  std::string name;  // the full name; see FullName
  std::string help;
  Labels const_labels;
};

struct HistogramOpts {
  std::string name;
  std::string help;
  Labels const_labels;
  std::vector<double> buckets;  // upper bounds, strictly increasing; +Inf is added
};

// "namespace_subsystem_name", leaving out empty parts.
std::string FullName(std::string_view name_space, std::string_view subsystem,
                     std::string_view name);

// `count` bounds from `start`, each the previous one times `factor`.
std::vector<double> ExponentialBuckets(double start, double factor, int count);

namespace metrics_internal {

struct Shape;

// The latest exemplar of a series or bucket. A writer that finds the slot busy (another writer
// or a reader copying it) drops its exemplar instead of waiting: the one being written is as
// recent.
class ExemplarSlot {
 public:
  void Store(const Labels& labels, double value, Timestamp at);
  std::optional<Exemplar> Load() const;

 private:
  mutable std::atomic<bool> busy_{false};
  bool set_ = false;
  Exemplar exemplar_;
};

// An instrument is one series; registered on its own it is a collector of one family.
class SingleSeries : public Collector {
 public:
  std::vector<Desc> Describe() const final;
  Status Collect(std::vector<MetricFamily>& out) const final;
  virtual void Snapshot(Series& out) const = 0;
  const Labels& SeriesLabels() const { return labels_; }

 protected:
  SingleSeries(std::shared_ptr<const Shape> shape, Labels labels);
  std::shared_ptr<const Shape> shape_;
  Labels labels_;
};

}  // namespace metrics_internal

class Counter final : public metrics_internal::SingleSeries {
 public:
  Counter(std::shared_ptr<const metrics_internal::Shape> shape, Labels labels);
  void Inc();
  // A negative value is a programming error (Panic).
  void Add(double value);
  // Also keeps {exemplar, value, at} as the latest exemplar. An exemplar whose label names and
  // values are longer than 128 characters together is a programming error (Panic).
  void IncWithExemplar(const Labels& exemplar, Timestamp at = Clock::now());
  void AddWithExemplar(double value, const Labels& exemplar, Timestamp at = Clock::now());
  double Value() const;
  void Snapshot(Series& out) const override;

 private:
  std::atomic<uint64_t> whole_{0};  // whole increments: an integer add, no retry loop
  std::atomic<double> fraction_{0};
  metrics_internal::ExemplarSlot exemplar_;
};

class Gauge final : public metrics_internal::SingleSeries {
 public:
  Gauge(std::shared_ptr<const metrics_internal::Shape> shape, Labels labels);
  void Set(double value);
  void Add(double value);
  void Sub(double value) { Add(-value); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const;
  void Snapshot(Series& out) const override;

 private:
  std::atomic<double> value_{0};
};

class Histogram final : public metrics_internal::SingleSeries {
 public:
  Histogram(std::shared_ptr<const metrics_internal::Shape> shape, Labels labels);
  ~Histogram() override;
  void Observe(double value);
  // The exemplar goes to the bucket that counts the value (same limits as Counter's).
  void ObserveWithExemplar(double value, const Labels& exemplar, Timestamp at = Clock::now());
  void Snapshot(Series& out) const override;

 private:
  size_t BucketOf(double value) const;
  struct Cell;
  std::span<const double> bounds_;  // without +Inf
  std::unique_ptr<Cell[]> cells_;   // one per bound, then +Inf; the count is their total
  std::atomic<double> sum_{0};
};

class Summary final : public metrics_internal::SingleSeries {
 public:
  Summary(std::shared_ptr<const metrics_internal::Shape> shape, Labels labels);
  void Observe(double value);
  void Snapshot(Series& out) const override;

 private:
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// Children by label values. Wrong number of values or a value that is not UTF-8 is a programming
// error (Panic).
template <typename Child>
class Vec final : public Collector {
 public:
  Vec(std::shared_ptr<const metrics_internal::Shape> shape);
  ~Vec() override;
  Child& WithLabelValues(std::span<const std::string_view> values);
  Child& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  std::vector<Desc> Describe() const override;
  Status Collect(std::vector<MetricFamily>& out) const override;

 private:
  struct Children;
  std::shared_ptr<const metrics_internal::Shape> shape_;
  std::unique_ptr<Children> children_;
};

extern template class Vec<Counter>;
extern template class Vec<Gauge>;
extern template class Vec<Histogram>;
extern template class Vec<Summary>;
using CounterVec = Vec<Counter>;
using GaugeVec = Vec<Gauge>;
using HistogramVec = Vec<Histogram>;
using SummaryVec = Vec<Summary>;

std::shared_ptr<Counter> NewCounter(Opts opts);
std::shared_ptr<Gauge> NewGauge(Opts opts);
// Buckets that do not strictly increase are a programming error (Panic).
std::shared_ptr<Histogram> NewHistogram(HistogramOpts opts);
std::shared_ptr<Summary> NewSummary(Opts opts);
std::shared_ptr<CounterVec> NewCounterVec(Opts opts, std::vector<std::string> label_names);
std::shared_ptr<GaugeVec> NewGaugeVec(Opts opts, std::vector<std::string> label_names);
std::shared_ptr<HistogramVec> NewHistogramVec(HistogramOpts opts,
                                              std::vector<std::string> label_names);
std::shared_ptr<SummaryVec> NewSummaryVec(Opts opts, std::vector<std::string> label_names);

}  // namespace tools::metrics
