// The registry: checks what collectors describe when they register and merges what they collect.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "tools/metrics/metrics.h"
#include "tools/metrics/shape.h"

namespace tools::metrics {
namespace {

using metrics_internal::IsLabelName;
using metrics_internal::kBucketLabel;
using metrics_internal::IsMetricName;
using metrics_internal::IsUtf8;
using metrics_internal::SeriesText;
using metrics_internal::SortByName;

// Label names a type writes itself.
constexpr std::string_view kQuantileLabel = "quantile";

// What the first registration of a family name settles for every later one.
struct FamilyShape {
  std::string help;
  Type type;
  std::vector<std::string> label_names;  // constant and variable, sorted
  friend bool operator==(const FamilyShape&, const FamilyShape&) = default;
};

FamilyShape ShapeOf(const Desc& desc) {
  FamilyShape shape{.help = desc.help, .type = desc.type, .label_names = desc.label_names};
  for (const Label& label : desc.const_labels) shape.label_names.push_back(label.name);
  std::ranges::sort(shape.label_names);
  return shape;
}

std::optional<std::string> Invalid(const Desc& desc, const FamilyShape& shape) {
  if (!IsMetricName(desc.name)) return fmt::format("invalid metric name \"{}\"", desc.name);
  for (const std::string& name : shape.label_names) {
    // Names that begin with "__" are kept for the scraper's own use.
    if (!IsLabelName(name) || name.starts_with("__")) {
      return fmt::format("{}: invalid label name \"{}\"", desc.name, name);
    }
    if ((desc.type == Type::kHistogram && name == kBucketLabel) ||
        (desc.type == Type::kSummary && name == kQuantileLabel)) {
      return fmt::format("{}: label name \"{}\" is reserved for this type", desc.name, name);
    }
  }
  if (auto twice = std::ranges::adjacent_find(shape.label_names);
      twice != shape.label_names.end()) {
    return fmt::format("{}: label name \"{}\" appears twice", desc.name, *twice);
  }
  for (const Label& label : desc.const_labels) {
    if (!IsUtf8(label.value))
      return fmt::format("{}: label {} is not UTF-8", desc.name, label.name);
  }
  return std::nullopt;
}

// Identifies a registration: the family name and the constant label values.
std::string KeyOf(const Desc& desc) {
  Labels const_labels = desc.const_labels;
  SortByName(const_labels);
  return SeriesText(desc.name, const_labels);
}

bool LabelValuesLess(const Series& a, const Series& b) {
  return std::ranges::lexicographical_compare(
      a.labels, b.labels, [](const Label& x, const Label& y) {
        return std::tie(x.value, x.name) < std::tie(y.value, y.name);
      });
}

// Appends constant labels to every series of the source it wraps (Gather sorts them): labels that
// every series has alike leave the series in the order they were.
class LabelledSource final : public SeriesSource {
 public:
  LabelledSource(Labels labels, std::shared_ptr<const SeriesSource> inner)
      : labels_(std::move(labels)), inner_(std::move(inner)) {}

  std::unique_ptr<SeriesCursor> Open() const override {
    return std::make_unique<Cursor>(labels_, inner_->Open());
  }

 private:
  class Cursor final : public SeriesCursor {
   public:
    Cursor(Labels labels, std::unique_ptr<SeriesCursor> inner)
        : labels_(std::move(labels)), inner_(std::move(inner)) {}
    bool Next(Series& out) override {
      if (!inner_->Next(out)) return false;
      out.labels.insert(out.labels.end(), labels_.begin(), labels_.end());
      return true;
    }

   private:
    Labels labels_;
    std::unique_ptr<SeriesCursor> inner_;
  };

  Labels labels_;
  std::shared_ptr<const SeriesSource> inner_;
};

// Adds constant labels to every family of the collector it wraps.
class LabelledCollector final : public Collector {
 public:
  LabelledCollector(Labels labels, std::shared_ptr<Collector> inner)
      : labels_(std::move(labels)), inner_(std::move(inner)) {}

  std::vector<Desc> Describe() const override {
    std::vector<Desc> descs = inner_->Describe();
    for (Desc& desc : descs)
      desc.const_labels.insert(desc.const_labels.end(), labels_.begin(), labels_.end());
    return descs;
  }

  Status Collect(std::vector<MetricFamily>& out) const override {
    size_t first = out.size();
    if (auto collected = inner_->Collect(out); !collected) return collected;
    for (size_t i = first; i < out.size(); ++i) {
      for (Series& series : out[i].series) {
        series.labels.insert(series.labels.end(), labels_.begin(), labels_.end());  // Gather sorts
      }
      if (out[i].source) {
        out[i].source = std::make_shared<LabelledSource>(labels_, std::move(out[i].source));
      }
    }
    return {};
  }

 private:
  Labels labels_;
  std::shared_ptr<Collector> inner_;
};

class LabellingRegisterer final : public Registerer {
 public:
  LabellingRegisterer(Labels labels, std::shared_ptr<Registerer> inner)
      : labels_(std::move(labels)), inner_(std::move(inner)) {}

  Status Register(std::shared_ptr<Collector> collector) override {
    for (const Desc& desc : collector->Describe()) {
      for (const Label& label : labels_) {
        bool taken = std::ranges::find(desc.label_names, label.name) != desc.label_names.end() ||
                     std::ranges::find(desc.const_labels, label.name, &Label::name) !=
                         desc.const_labels.end();
        if (taken) {
          return Fail(errors::New(
              fmt::format("metrics Register: {} has a label {} already", desc.name, label.name)));
        }
      }
    }
    auto labelled = std::make_shared<LabelledCollector>(labels_, collector);
    if (auto registered = inner_->Register(labelled); !registered) return registered;
    std::lock_guard lock(mutex_);
    labelled_.emplace(collector.get(), std::move(labelled));
    return {};
  }

  bool Unregister(const std::shared_ptr<Collector>& collector) override {
    std::shared_ptr<Collector> labelled;
    {
      std::lock_guard lock(mutex_);
      auto it = labelled_.find(collector.get());
      if (it == labelled_.end()) return false;
      labelled = std::move(it->second);
      labelled_.erase(it);
    }
    return inner_->Unregister(labelled);
  }

 private:
  Labels labels_;
  std::shared_ptr<Registerer> inner_;
  std::mutex mutex_;
  // What each collector registered through this registerer was registered as.
  std::unordered_map<const Collector*, std::shared_ptr<Collector>> labelled_;
};

}  // namespace

const Error& ErrAlreadyRegistered() {
  static const Error kError = errors::New("metrics collector already registered");
  return kError;
}

struct Registry::State {
  std::mutex mutex;
  std::vector<std::shared_ptr<Collector>> collectors;
  // Where each collector sits in `collectors`, so that taking one back moves one other.
  std::unordered_map<const Collector*, size_t> positions;
  std::map<std::string, FamilyShape, std::less<>> families;
  // One per registered series: a registry of statistics holds two per module, so hundreds of
  // thousands at scale, where an ordered tree paid a cold string comparison per level.
  std::unordered_set<std::string> keys;
};

Registry::Registry() : state_(std::make_unique<State>()) {}
Registry::~Registry() = default;

Status Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) throw Panic("metrics Registry Register: nil collector");
  std::vector<Desc> descs = collector->Describe();
  std::lock_guard lock(state_->mutex);
  // All or nothing: a collector's descriptions are checked against the registry and each other.
  std::map<std::string, FamilyShape, std::less<>> new_families;
  std::unordered_set<std::string> new_keys;
  for (const Desc& desc : descs) {
    FamilyShape shape = ShapeOf(desc);
    if (auto reason = Invalid(desc, shape)) {
      return Fail(errors::New(fmt::format("metrics Registry Register: {}", *reason)));
    }
    const FamilyShape* settled = nullptr;
    if (auto it = state_->families.find(desc.name); it != state_->families.end())
      settled = &it->second;
    if (auto it = new_families.find(desc.name); it != new_families.end()) settled = &it->second;
    if (settled != nullptr && *settled != shape) {
      return Fail(
          errors::New(fmt::format("metrics Registry Register: {} differs in help, type or label "
                                  "names from the family registered "
                                  "under that name",
                                  desc.name)));
    }
    std::string key = KeyOf(desc);
    if (state_->keys.contains(key) || new_keys.contains(key)) {
      return Fail(
          errors::Wrap(ErrAlreadyRegistered(), fmt::format("metrics Registry Register {}", key)));
    }
    new_keys.insert(std::move(key));
    if (settled == nullptr) new_families.emplace(desc.name, std::move(shape));
  }
  state_->families.merge(new_families);
  state_->keys.merge(new_keys);
  state_->positions.emplace(collector.get(), state_->collectors.size());
  state_->collectors.push_back(std::move(collector));
  return {};
}

bool Registry::Unregister(const std::shared_ptr<Collector>& collector) {
  if (!collector) return false;
  std::vector<Desc> descs = collector->Describe();
  std::lock_guard lock(state_->mutex);
  auto it = state_->positions.find(collector.get());
  if (it == state_->positions.end()) return false;
  // The order of the collectors does not show: Gather sorts what they collect.
  size_t at = it->second;
  state_->positions.erase(it);
  if (at + 1 != state_->collectors.size()) {
    state_->collectors[at] = std::move(state_->collectors.back());
    state_->positions[state_->collectors[at].get()] = at;
  }
  state_->collectors.pop_back();
  // The families keep their shape: a name keeps its help, type and label names for good.
  for (const Desc& desc : descs) state_->keys.erase(KeyOf(desc));
  return true;
}

namespace {

// Gathers into families, for Gather.
class CollectingSink final : public GatherSink {
 public:
  void Begin(const MetricFamily& family) override {
    families_.push_back({.name = family.name, .help = family.help, .type = family.type});
  }
  void Add(const Series& series) override { families_.back().series.push_back(series); }
  std::vector<MetricFamily> Take() { return std::move(families_); }

 private:
  std::vector<MetricFamily> families_;
};

// One source of a family being written, with the series it is at.
struct SourceHead {
  std::unique_ptr<SeriesCursor> cursor;
  Series current;
  Series previous;  // the last series handed over from this source
  bool live = false;

  void Advance() {
    live = cursor->Next(current);
    if (live && !std::ranges::is_sorted(current.labels, {}, &Label::name))
      SortByName(current.labels);
  }
};

// Hands over one family's series in order: the series collected as values, sorted here, merged
// with those of its sources, which come sorted. Fails on a series seen twice or out of order.
Status WriteFamily(MetricFamily& family, std::span<const std::shared_ptr<const SeriesSource>> sources,
                   GatherSink& sink) {
  for (Series& series : family.series) {
    if (!std::ranges::is_sorted(series.labels, {}, &Label::name)) SortByName(series.labels);
  }
  std::ranges::sort(family.series, LabelValuesLess);
  std::vector<SourceHead> heads(sources.size());
  bool any = !family.series.empty();
  for (size_t i = 0; i < sources.size(); ++i) {
    heads[i].cursor = sources[i]->Open();
    heads[i].Advance();
    any = any || heads[i].live;
  }
  if (!any) return {};  // empty families are left out
  sink.Begin(MetricFamily{.name = family.name, .help = family.help, .type = family.type});
  size_t next = 0;
  const Series* last = nullptr;
  while (true) {
    const Series* candidate = next < family.series.size() ? &family.series[next] : nullptr;
    SourceHead* from = nullptr;
    for (SourceHead& head : heads) {
      if (head.live && (candidate == nullptr || LabelValuesLess(head.current, *candidate))) {
        candidate = &head.current;
        from = &head;
      }
    }
    if (candidate == nullptr) return {};
    if (last != nullptr && !LabelValuesLess(*last, *candidate)) {
      return Fail(errors::New(
          fmt::format("metrics Registry Gather: series {} was collected {}",
                      SeriesText(family.name, candidate->labels),
                      last->labels == candidate->labels ? "twice" : "out of order")));
    }
    sink.Add(*candidate);
    if (from == nullptr) {
      last = &family.series[next++];
    } else {
      std::swap(from->current, from->previous);
      last = &from->previous;
      from->Advance();
    }
  }
}

}  // namespace

Status Gatherer::GatherTo(GatherSink& sink) const {
  auto families = Gather();
  if (!families) return Fail(families.error());
  for (const MetricFamily& family : *families) {
    sink.Begin(MetricFamily{.name = family.name, .help = family.help, .type = family.type});
    for (const Series& series : family.series) sink.Add(series);
  }
  return {};
}

Result<std::vector<MetricFamily>> Registry::Gather() const {
  CollectingSink sink;
  if (auto gathered = GatherTo(sink); !gathered) return Fail(gathered.error());
  return sink.Take();
}

Status Registry::GatherTo(GatherSink& sink) const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(state_->mutex);
    collectors = state_->collectors;
  }
  std::vector<MetricFamily> collected;
  for (const auto& collector : collectors) {
    if (auto ok = collector->Collect(collected); !ok) {
      return Fail(errors::Wrap(ok.error(), "metrics Registry Gather Collect failed"));
    }
  }
  std::ranges::stable_sort(collected, {}, &MetricFamily::name);
  // Families of one name, from several collectors, are written as one.
  std::vector<std::shared_ptr<const SeriesSource>> sources;
  for (size_t first = 0; first < collected.size();) {
    MetricFamily* into = nullptr;
    sources.clear();
    size_t end = first;
    for (; end < collected.size() && collected[end].name == collected[first].name; ++end) {
      MetricFamily& family = collected[end];
      if (family.series.empty() && !family.source) continue;
      if (into == nullptr) {
        into = &family;
      } else if (family.type != into->type || family.help != into->help) {
        return Fail(errors::New(fmt::format(
            "metrics Registry Gather: collectors disagree on the help or type of {}", family.name)));
      } else {
        std::ranges::move(family.series, std::back_inserter(into->series));
      }
      if (family.source) sources.push_back(std::move(family.source));
    }
    if (into != nullptr) {
      if (auto written = WriteFamily(*into, sources, sink); !written) return written;
    }
    first = end;
  }
  return {};
}

std::shared_ptr<Registerer> WrapRegistererWith(Labels labels, std::shared_ptr<Registerer> inner) {
  return std::make_shared<LabellingRegisterer>(std::move(labels), std::move(inner));
}

}  // namespace tools::metrics
