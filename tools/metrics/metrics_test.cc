/*
 * Checks instruments and registries through their public interface. The instrument tests record
 * values, from one thread or several, and read them back by value, by snapshot or by a gather. The
 * registry tests register gauges, counters and vectors, or a collector with canned families, then
 * check which registrations are refused and what Gather merges, sorts or rejects. Small factories
 * and label helpers keep the expected results short, and cases that reuse a family name get a new
 * registry so that they cannot conflict with each other.
 */
#include "tools/metrics/metrics.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tools::metrics {
namespace {

// Seven characters of name and 32 of value make 39, well within the 128 an exemplar may have.
const Labels kTrace = {{"traceID", "0af7651916cd43dd8448eb211c80319c"}};

// Keeps the order of the gathered families, so comparing the result checks sorting as well as
// presence.
std::vector<std::string> Names(const std::vector<MetricFamily>& families) {
  std::vector<std::string> names;
  for (const auto& family : families) names.push_back(family.name);
  return names;
}

// Reads one label across a family in series order. A series without that label adds nothing, so
// the result can be shorter than the series list.
std::vector<std::string> LabelValues(const MetricFamily& family, std::string_view label) {
  std::vector<std::string> values;
  for (const auto& series : family.series) {
    for (const auto& l : series.labels) {
      if (l.name == label) values.push_back(l.value);
    }
  }
  return values;
}

// The recorded values are 0.5, 0.75, whole numbers and their multiples, which doubles hold exactly
// at these sizes. The totals therefore come out the same however the threads interleave, and can
// be compared with plain equality.
TEST(Instruments, ConcurrentRecordingLosesNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  auto registry = std::make_shared<Registry>();
  auto requests = NewCounterVec({.name = "requests_total", .help = "h"}, {"path"});
  auto latency =
      NewHistogramVec({.name = "latency_seconds", .help = "h", .buckets = {0.5, 1, 2}}, {"path"});
  auto sizes = NewSummary({.name = "size_bytes", .help = "h"});
  auto level = NewGauge({.name = "level", .help = "h"});
  // The four collectors have different types, so the list names the base pointer type explicitly;
  // it could not be deduced.
  for (std::shared_ptr<Collector> c :
       std::initializer_list<std::shared_ptr<Collector>>{requests, latency, sizes, level}) {
    ASSERT_TRUE(registry->Register(c));
  }

  std::atomic<bool> done{false};
  // A failed ASSERT returns from this lambda only: the scraper stops, while the writers run to
  // their end and the test is still marked as failed.
  std::thread scraper([&] {  // snapshots and exemplar reads race with the writers
    while (!done) ASSERT_TRUE(registry->Gather());
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it while earlier
    // threads run.
    writers.emplace_back([&, t] {
      std::string own = "/own/" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        // Every thread looks the shared child up itself, so children are made concurrently too.
        requests->WithLabelValues({"/shared"}).IncWithExemplar(kTrace);
        requests->WithLabelValues({own}).Add(0.5);
        // The observations cycle through 0, 0.75, 1.5 and 2.25, so each of the four buckets (0.5,
        // 1, 2 and +Inf) receives exactly a quarter of them.
        latency->WithLabelValues({"/shared"}).ObserveWithExemplar(i % 4 * 0.75, kTrace);
        sizes->Observe(2);
        level->Inc();
        // With the Inc before it, each round leaves the gauge 0.5 higher, so lost updates of
        // either kind would show in the final level.
        level->Sub(0.5);
      }
    });
  }
  // The writers are joined before the flag is set, so scraping goes on for as long as they record.
  // Joining the scraper before setting the flag would wait forever.
  for (auto& w : writers) w.join();
  done = true;
  scraper.join();

  EXPECT_EQ(requests->WithLabelValues({"/shared"}).Value(), kThreads * kPerThread);
  // Each thread had a child of its own and added 0.5 to it 20000 times, which makes 10000.
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(requests->WithLabelValues({"/own/" + std::to_string(t)}).Value(), kPerThread * 0.5);
  }
  EXPECT_EQ(level->Value(), kThreads * kPerThread * 0.5);
  auto families = registry->Gather();
  ASSERT_TRUE(families);
  // The checks below pick families by position (0 is the histogram, 3 the summary), so this has to
  // stop the test when the order differs.
  ASSERT_EQ(Names(*families),
            (std::vector<std::string>{"latency_seconds", "level", "requests_total", "size_bytes"}));
  const Series& histogram = (*families)[0].series.at(0);
  EXPECT_EQ(histogram.count, kThreads * kPerThread);
  // 80000 observations make 20000 rounds of the four values, each round adding 4.5: 90000 in
  // total.
  EXPECT_EQ(histogram.sum, kThreads * kPerThread / 4 * (0 + 0.75 + 1.5 + 2.25));
  std::vector<uint64_t> cumulative;
  for (const auto& bucket : histogram.buckets) cumulative.push_back(bucket.cumulative_count);
  // Bucket counts are cumulative, so the quarters add up to 20000, 40000, 60000 and 80000, the
  // last being the whole count.
  constexpr uint64_t kQuarter = kThreads * kPerThread / 4;
  EXPECT_EQ(cumulative,
            (std::vector<uint64_t>{kQuarter, 2 * kQuarter, 3 * kQuarter, 4 * kQuarter}));
  EXPECT_EQ((*families)[3].series.at(0).count, kThreads * kPerThread);
  EXPECT_EQ((*families)[3].series.at(0).sum, kThreads * kPerThread * 2.0);
}

// Fixed timestamps are passed in place of the default of now, so the stored time can be compared
// exactly.
TEST(Instruments, KeepOnlyTheLatestExemplarPerSeriesAndBucket) {
  Timestamp first(std::chrono::seconds(100));
  auto counter = NewCounter({.name = "c_total", .help = "h"});
  counter->IncWithExemplar({{"traceID", "a"}}, first);
  counter->AddWithExemplar(2, {{"traceID", "b"}}, first + std::chrono::seconds(1));
  counter->Inc();  // a plain increment leaves the exemplar alone
  Series series;
  counter->Snapshot(series);
  // 1 + 2 + 1: calls with and without an exemplar add to the same value.
  EXPECT_EQ(series.value, 4);
  ASSERT_TRUE(series.exemplar);
  EXPECT_EQ(series.exemplar->labels, (Labels{{"traceID", "b"}}));
  EXPECT_EQ(series.exemplar->value, 2);
  EXPECT_EQ(series.exemplar->timestamp, first + std::chrono::seconds(1));

  auto histogram = NewHistogram({.name = "h", .help = "h", .buckets = {1, 2}});
  histogram->ObserveWithExemplar(0.5, {{"traceID", "a"}}, first);
  // Upper bounds are inclusive: 2 belongs to the bucket with bound 2, not to +Inf. The 1.5 that
  // follows falls into the same bucket and replaces this exemplar.
  histogram->ObserveWithExemplar(2, {{"traceID", "b"}}, first);
  histogram->ObserveWithExemplar(1.5, {{"traceID", "c"}}, first);
  histogram->Observe(7);
  Series buckets;
  histogram->Snapshot(buckets);
  // Two bounds were given, and the third bucket is the added +Inf.
  ASSERT_EQ(buckets.buckets.size(), 3u);
  EXPECT_EQ(buckets.buckets[0].exemplar->labels, (Labels{{"traceID", "a"}}));
  EXPECT_EQ(buckets.buckets[1].exemplar->labels, (Labels{{"traceID", "c"}}));
  EXPECT_EQ(buckets.buckets[1].exemplar->value, 1.5);
  // The 7 was counted here without an exemplar, so the slot is still empty. It would be set had
  // the 2 been put into this bucket.
  EXPECT_FALSE(buckets.buckets[2].exemplar);
}

TEST(Instruments, ProgrammingErrorsPanic) {
  auto vec = NewCounterVec({.name = "c_total", .help = "h"}, {"method", "code"});
  // One value for two label names.
  EXPECT_THROW(vec->WithLabelValues({"get"}), Panic);
  EXPECT_THROW(vec->WithLabelValues({"get", "\xC0\xAF"}), Panic);
  EXPECT_THROW(vec->WithLabelValues({"get", "200"}).Add(-1), Panic);
  // "traceID" has 7 characters, so 122 more make 129, one over the limit. The accepted call
  // further down uses 121 and reaches exactly 128.
  EXPECT_THROW(
      vec->WithLabelValues({"get", "200"}).IncWithExemplar({{"traceID", std::string(122, 'a')}}),
      Panic);
  // A hyphen is not allowed in a label name, and exemplar labels are held to that too.
  EXPECT_THROW(vec->WithLabelValues({"get", "200"}).IncWithExemplar({{"trace-id", "a"}}), Panic);
  // Holds only if an exemplar is checked before the counter is incremented; counting first would
  // leave 2 here.
  EXPECT_EQ(vec->WithLabelValues({"get", "200"}).Value(),
            0);  // nothing was counted by the refused calls
  EXPECT_NO_THROW(
      vec->WithLabelValues({"get", "200"}).IncWithExemplar({{"traceID", std::string(121, 'a')}}));
  // Equal bounds are refused as well as falling ones, since the bounds must strictly increase.
  EXPECT_THROW(NewHistogram({.name = "h", .help = "h", .buckets = {1, 1}}), Panic);
  EXPECT_THROW(NewHistogram({.name = "h", .help = "h", .buckets = {2, 1}}), Panic);
  // The count includes the start value. The digits are those of repeated multiplication, each
  // bound being the rounded previous one times 1.5; another formula could differ in the last
  // place.
  EXPECT_EQ(ExponentialBuckets(0.1, 1.5, 5),
            (std::vector<double>{0.1, 0.15000000000000002, 0.22500000000000003, 0.3375,
                                 0.5062500000000001}));
}

using Make = std::function<std::shared_ptr<Collector>()>;

// Returns a factory, not a gauge, so that tables can list collectors that are made when their case
// runs. Capturing by copy lets the factory outlive the arguments, and each call makes a new gauge.
Make GaugeOf(std::string name, std::string help, Labels const_labels = {}) {
  return [=] { return NewGauge({.name = name, .help = help, .const_labels = const_labels}); };
}

TEST(Registry, RefusesConflictingRegistrations) {
  // `already` is looked at only when the second registration is refused, so it has no effect in a
  // row with `ok` set.
  struct Case {
    std::string what;
    Make first, second;
    bool ok;
    bool already;  // refused as ErrAlreadyRegistered
  };
  const Case cases[] = {
      {"same name and constant labels", GaugeOf("g", "h", {{"s", "a"}}),
       GaugeOf("g", "h", {{"s", "a"}}), false, true},
      {"other constant label values", GaugeOf("g", "h", {{"s", "a"}}),
       GaugeOf("g", "h", {{"s", "b"}}), true, false},
      {"other help", GaugeOf("g", "h"), GaugeOf("g", "other"), false, false},
      {"other label names", GaugeOf("g", "h", {{"s", "a"}}), GaugeOf("g", "h", {{"t", "a"}}), false,
       false},
      {"other type", GaugeOf("g", "h"), [] { return NewCounter({.name = "g", .help = "h"}); },
       false, false},
  };
  for (const auto& c : cases) {
    // The cases share the family name "g", so one registry for all would let an earlier case
    // decide a later one.
    Registry registry;
    ASSERT_TRUE(registry.Register(c.first())) << c.what;
    auto second = registry.Register(c.second());
    EXPECT_EQ(second.has_value(), c.ok) << c.what;
    if (!second) {
      // Tells a taken name and label set from a family that disagrees in help, type or label
      // names: both are refused, but only the first is ErrAlreadyRegistered.
      EXPECT_EQ(errors::Is(second.error(), ErrAlreadyRegistered()), c.already) << c.what;
    }
  }
  Registry registry;
  auto counter = NewCounter({.name = "c_total", .help = "h"});
  ASSERT_TRUE(registry.Register(counter));
  // Registering the very same object again is refused like an equal one; it is not a silent
  // success.
  auto again = registry.Register(counter);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "metrics Registry Register c_total: metrics collector already registered");
}

TEST(Registry, RefusesInvalidNames) {
  // Each factory itself succeeds, even with a bad name: the refusal comes as an error from
  // Register, not as a Panic from the constructor functions.
  const std::pair<std::string, Make> cases[] = {
      {"metric name", GaugeOf("1abc", "h")},
      {"metric name", GaugeOf("a-b", "h")},
      {"label name", GaugeOf("g", "h", {{"a:b", "x"}})},
      {"reserved label", GaugeOf("g", "h", {{"__name", "x"}})},
      {"repeated label",
       [] {
         // The same name as a constant and as a variable label would appear twice in each series.
         return NewGaugeVec({.name = "g", .help = "h", .const_labels = {{"a", "x"}}}, {"a"});
       }},
      {"histogram le", [] { return NewHistogramVec({.name = "h", .help = "h"}, {"le"}); }},
      {"summary quantile", [] { return NewSummaryVec({.name = "s", .help = "h"}, {"quantile"}); }},
  };
  for (const auto& [what, make] : cases) {
    Registry registry;
    auto registered = registry.Register(make());
    ASSERT_FALSE(registered) << what;
    EXPECT_FALSE(errors::Is(registered.error(), ErrAlreadyRegistered())) << what;
  }
  Registry registry;
  // The accepted counterparts of the cases above: a colon is fine in a metric name though not in a
  // label name, and one leading underscore is fine where two are reserved.
  EXPECT_TRUE(registry.Register(GaugeOf("ns:sub_name", "h", {{"_ok", "x"}})()));
}

// A collector that hands out whatever it is given.
class FixedCollector final : public Collector {
 public:
  explicit FixedCollector(std::vector<MetricFamily> families,
                          std::optional<Error> error = std::nullopt)
      : families_(std::move(families)), error_(std::move(error)) {}
  // Promises no families, so Register has nothing to compare and lets conflicting collectors in.
  // Their conflicts then come up in Gather, which is what the tests below need.
  std::vector<Desc> Describe() const override { return {}; }
  Status Collect(std::vector<MetricFamily>& out) const override {
    // Fails before anything is appended, so a failing collector leaves `out` as it was.
    if (error_) return Fail(*error_);
    out.insert(out.end(), families_.begin(), families_.end());
    return {};
  }

 private:
  std::vector<MetricFamily> families_;
  std::optional<Error> error_;
};

// Series handed out one at a time, in the order given.
class ListSource final : public SeriesSource {
 public:
  // The list must already be sorted by label values, as a cursor has to deliver it; nothing here
  // sorts it, and one test passes a wrong order on purpose.
  explicit ListSource(std::vector<Series> series) : series_(std::move(series)) {}
  std::unique_ptr<SeriesCursor> Open() const override {
    class Cursor final : public SeriesCursor {
     public:
      explicit Cursor(const std::vector<Series>& series) : series_(series) {}
      bool Next(Series& out) override {
        if (next_ == series_.size()) return false;
        // Assigning a whole Series also overwrites what the previous one left in `out`, such as an
        // exemplar or buckets, as Next requires.
        out = series_[next_++];
        return true;
      }

     private:
      // Refers to the list inside the source, so the source must outlive its cursors. Each cursor
      // has its own position, so a source can be opened again.
      const std::vector<Series>& series_;
      size_t next_ = 0;
    };
    return std::make_unique<Cursor>(series_);
  }

 private:
  std::vector<Series> series_;
};

MetricFamily GaugeFamily(std::string name, std::vector<Series> series,
                         std::vector<Series> from_source = {}) {
  MetricFamily family{.name = std::move(name), .help = "h", .series = std::move(series)};
  // Without source series the pointer stays null, so a family given neither list is truly empty.
  if (!from_source.empty()) family.source = std::make_shared<ListSource>(std::move(from_source));
  return family;
}

Series Valued(Labels labels, double value = 0) {
  return Series{.labels = std::move(labels), .value = value};
}

TEST(Registry, GatherMergesAndSortsFamiliesAndSeries) {
  auto registry = std::make_shared<Registry>();
  auto wrapped = WrapRegistererWith({{"service", "discovery"}}, registry);
  // Registered in an order that is not alphabetical, so the sorted result cannot come from
  // registration order.
  for (std::string module : {"total", "discovery", "auth"}) {
    ASSERT_TRUE(wrapped->Register(
        NewGauge({.name = "memory_usage", .help = "m", .const_labels = {{"module", module}}})));
    ASSERT_TRUE(registry->Register(
        NewGauge({.name = "cpu_usage", .help = "c", .const_labels = {{"service", module}}})));
  }
  // No child is ever made in this vector, so it has a description but no series.
  auto unused = NewCounterVec({.name = "a_unused_total", .help = "h"}, {"x"});
  ASSERT_TRUE(registry->Register(unused));
  auto families = registry->Gather();
  ASSERT_TRUE(families);
  EXPECT_EQ(Names(*families),
            (std::vector<std::string>{"cpu_usage", "memory_usage"}));  // empty vector left out
  EXPECT_EQ(LabelValues((*families)[0], "service"),
            (std::vector<std::string>{"auth", "discovery", "total"}));
  // The label added by the wrapper takes its place by name among the gauge's own.
  EXPECT_EQ((*families)[1].series[0].labels,
            (Labels{{"module", "auth"}, {"service", "discovery"}}));
  // A registerer that adds a label refuses collectors that carry it already.
  EXPECT_FALSE(wrapped->Register(NewGaugeVec({.name = "x", .help = "h"}, {"service"})));
}

TEST(Registry, UnregisterTakesBackSeriesAndFreesTheirKey) {
  auto registry = std::make_shared<Registry>();
  auto wrapped = WrapRegistererWith({{"service", "discovery"}}, registry);
  std::vector<std::shared_ptr<Gauge>> gauges;
  for (std::string module : {"a", "b", "c"}) {
    gauges.push_back(
        NewGauge({.name = "cpu_usage", .help = "c", .const_labels = {{"module", module}}}));
    ASSERT_TRUE(registry->Register(gauges.back()));
  }
  auto through_wrapper = NewGauge({.name = "memory_usage", .help = "m"});
  ASSERT_TRUE(wrapped->Register(through_wrapper));

  EXPECT_TRUE(registry->Unregister(gauges[0]));  // the last one moves into its place
  EXPECT_FALSE(registry->Unregister(gauges[0]));
  // The wrapper registered it with an added label, so the inner registry does not know this gauge
  // under its own labels; only the wrapper can take it back.
  EXPECT_FALSE(registry->Unregister(through_wrapper));  // registered as the wrapper's
  EXPECT_TRUE(wrapped->Unregister(through_wrapper));
  EXPECT_FALSE(wrapped->Unregister(through_wrapper));
  auto families = registry->Gather();
  ASSERT_TRUE(families);
  ASSERT_EQ(Names(*families), std::vector<std::string>{"cpu_usage"});
  EXPECT_EQ(LabelValues((*families)[0], "module"), (std::vector<std::string>{"b", "c"}));

  // The name and labels are free again; another help for the family is still refused.
  EXPECT_TRUE(registry->Register(
      NewGauge({.name = "cpu_usage", .help = "c", .const_labels = {{"module", "a"}}})));
  // Frees module "c", so the refusal that follows is due to the different help and not to a taken
  // label set.
  EXPECT_TRUE(registry->Unregister(gauges[2]));
  EXPECT_FALSE(registry->Register(
      NewGauge({.name = "cpu_usage", .help = "other", .const_labels = {{"module", "c"}}})));
  // A collector that was taken back can be registered again as the same object.
  EXPECT_TRUE(wrapped->Register(through_wrapper));
}

// Family "g" arrives in three parts: collected series out of order (5, 2), a sorted source (1, 3,
// 6) and a second family of that name with a source of its own (4). Gather must interleave them
// into 1 to 6.
TEST(Registry, GatherMergesSeriesOfSourcesWithCollectedOnes) {
  auto registry = std::make_shared<Registry>();
  ASSERT_TRUE(registry->Register(std::make_shared<FixedCollector>(std::vector{
      GaugeFamily("g", {Valued({{"a", "5"}}, 5), Valued({{"a", "2"}}, 2)},
                  {Valued({{"a", "1"}}, 1), Valued({{"a", "3"}}, 3), Valued({{"a", "6"}}, 6)}),
      GaugeFamily("g", {}, {Valued({{"a", "4"}}, 4)}),
      GaugeFamily("empty", {}, {})})));
  // A registerer's constant labels reach the series of a source too.
  ASSERT_TRUE(WrapRegistererWith({{"service", "discovery"}}, registry)
                  ->Register(std::make_shared<FixedCollector>(std::vector{
                      // "module" sorts before the added "service" and "z" after it, so the label
                      // must be inserted by name; putting it always first or always last would
                      // fail one of the two.
                      GaugeFamily("h", {}, {Valued({{"module", "a"}}), Valued({{"z", "b"}})})})));
  auto families = registry->Gather();
  ASSERT_TRUE(families);
  ASSERT_EQ(Names(*families), (std::vector<std::string>{"g", "h"}));
  EXPECT_EQ(LabelValues((*families)[0], "a"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ((*families)[0].series[3].value, 4);
  // A gathered family has its series copied out of the source, so no source is left to read.
  EXPECT_FALSE((*families)[0].source);
  ASSERT_EQ((*families)[1].series.size(), 2u);
  EXPECT_EQ((*families)[1].series[0].labels,
            (Labels{{"module", "a"}, {"service", "discovery"}}));
  EXPECT_EQ((*families)[1].series[1].labels, (Labels{{"service", "discovery"}, {"z", "b"}}));
}

TEST(Registry, GatherFailsOnBrokenCollectors) {
  MetricFamily family{
      .name = "g", .help = "h", .type = Type::kGauge, .series = {Series{.labels = {{"a", "1"}}}}};
  MetricFamily other_help = family;
  other_help.help = "other";
  const std::pair<std::string, std::vector<std::shared_ptr<Collector>>> cases[] = {
      {"same series twice", {std::make_shared<FixedCollector>(std::vector{family, family})}},
      {"a source repeats a collected series",
       {std::make_shared<FixedCollector>(
           std::vector{GaugeFamily("g", {Valued({{"a", "1"}})}, {Valued({{"a", "1"}})})})}},
      {"a source out of order",
       {std::make_shared<FixedCollector>(
           std::vector{GaugeFamily("g", {}, {Valued({{"a", "2"}}), Valued({{"a", "1"}})})})}},
      {"families disagree",
       {std::make_shared<FixedCollector>(std::vector{family}),
        std::make_shared<FixedCollector>(std::vector{other_help})}},
      {"collector fails",
       {std::make_shared<FixedCollector>(std::vector<MetricFamily>{}, errors::New("boom"))}},
  };
  for (const auto& [what, collectors] : cases) {
    Registry registry;
    // Registration must succeed even for the conflicting pairs, so that the failure checked next
    // can only come from Gather.
    for (const auto& c : collectors) ASSERT_TRUE(registry.Register(c)) << what;
    EXPECT_FALSE(registry.Gather()) << what;
  }
}

}  // namespace
}  // namespace tools::metrics
