// Records live in a fixed number of shards, each a hash map behind its own reader-writer lock,
// so a lookup or a write locks one shard for a moment and a walk locks one shard at a time:
// no read ever waits behind a walk of the whole store. Each entry points at an immutable record;
// a write replaces the pointer, so a reader sees the old record or the new one, never a mix.
//
// A list walks the selection once and keeps only the records its page needs.
//
// Identifiers come from a counter that DeleteAll resets. Upserts take it under one lock together
// with their write, so no two records ever share an identifier. The same lock guards an index
// from identifier to name, so a lookup by identifier is one hash lookup, not a walk.
#include "src/repository/in_memory_storage.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

namespace discovery::repository {
namespace {

using app_models::ListParams;
using app_models::Service;
using app_models::ServiceNotExist;
using app_models::UserContext;
using services_storage::ListResult;
using Record = std::shared_ptr<const Service>;

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Shard {
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, Record, NameHash, std::equal_to<>> records;
};

constexpr size_t kShards = 64;

template <typename T>
bool Contains(const std::vector<T>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool Selected(const Service& s, const ListParams& p) {
  if (!p.type.empty() && !Contains(p.type, s.type)) return false;
  if (!p.status.empty() && !Contains(p.status, s.status)) return false;
  if (p.has_front_url && *p.has_front_url == s.front_url.empty()) return false;
  return true;
}

enum class OrderKey {
  kId,
  kCreateDate,
  kUpdateDate,
  kVersion,
  kDisplayName,
  kFrontUrl,
  kBackUrl,
  kName,
  kType,
  kStatus
};

struct Ordering {
  OrderKey key;
  bool descending;
};

// The ordering of a list query, none without a direction. The two fields come from a client, so
// an invalid one is an error value, never an abort.
tools::Result<std::optional<Ordering>> ParseOrdering(const ListParams& p) {
  if (p.order_direction.empty()) return std::nullopt;
  if (p.order_direction != "ASC" && p.order_direction != "DESC") {
    return tools::Fail(
        tools::errors::New(fmt::format("not valid order direction - \"{}\"", p.order_direction)));
  }
  std::string key = p.order_by;
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::array<std::pair<std::string_view, OrderKey>, 10> kKeys{
      {{"id", OrderKey::kId},
       {"create_date", OrderKey::kCreateDate},
       {"update_date", OrderKey::kUpdateDate},
       {"version", OrderKey::kVersion},
       {"display_name", OrderKey::kDisplayName},
       {"front_url", OrderKey::kFrontUrl},
       {"back_url", OrderKey::kBackUrl},
       {"name", OrderKey::kName},
       {"type", OrderKey::kType},
       {"status", OrderKey::kStatus}}};
  for (const auto& [name, order_key] : kKeys) {
    if (name == key) return Ordering{order_key, p.order_direction == "DESC"};
  }
  return tools::Fail(tools::errors::New(fmt::format("not valid order by - \"{}\"", key)));
}

// Calls `use` with the "comes first" comparison of the ordering.
template <typename Use>
auto WithComparison(Ordering o, Use&& use) {
  auto by = [&](auto key) {
    if (o.descending) {
      return use([key](const Service& a, const Service& b) { return key(b) < key(a); });
    }
    return use([key](const Service& a, const Service& b) { return key(a) < key(b); });
  };
  switch (o.key) {
    case OrderKey::kId:
      return by([](const Service& s) { return s.id; });
    case OrderKey::kCreateDate:
      return by([](const Service& s) { return s.create_date; });
    case OrderKey::kUpdateDate:
      return by([](const Service& s) { return s.update_date; });
    case OrderKey::kVersion:
      return by([](const Service& s) -> auto& { return s.version; });
    case OrderKey::kDisplayName:
      return by([](const Service& s) -> auto& { return s.display_name; });
    case OrderKey::kFrontUrl:
      return by([](const Service& s) -> auto& { return s.front_url; });
    case OrderKey::kBackUrl:
      return by([](const Service& s) -> auto& { return s.back_url; });
    case OrderKey::kName:
      return by([](const Service& s) -> auto& { return s.name; });
    case OrderKey::kType:
      return by([](const Service& s) -> auto& { return s.type; });
    case OrderKey::kStatus:
      return by([](const Service& s) -> auto& { return s.status; });
  }
  throw tools::Panic("unknown order key");
}

class InMemoryServicesStorage final : public services_storage::Interface {
 public:
  explicit InMemoryServicesStorage(StorageOptions options)
      : now_(options.now ? std::move(options.now)
                         : [] { return std::chrono::system_clock::now(); }) {
    for (auto& shard : shards_) shard.records.reserve(2);
  }

  void DeleteAll(const UserContext&) override {
    std::lock_guard ids(upsert_mu_);
    std::unique_lock names(names_mu_);
    names_.clear();  // before the keys it refers to go
    for (auto& shard : shards_) {
      std::unique_lock lock(shard.mu);
      shard.records.clear();
    }
    names_by_id_.clear();
    last_id_ = 0;
  }

  Service Upsert(const UserContext&, const Service& service) override {
    auto record = std::make_shared<Service>(service);
    std::lock_guard ids(upsert_mu_);
    record->id = ++last_id_;
    record->create_date = now_();
    record->update_date = now_();
    Shard& shard = ShardOf(record->name);
    std::unique_lock names(names_mu_);
    std::unique_lock lock(shard.mu);
    auto [it, added] = shard.records.try_emplace(record->name, record);
    if (added) {
      names_.insert(it->first);
    } else {
      names_by_id_.erase(it->second->id);
      it->second = record;
    }
    names_by_id_.emplace(record->id, record->name);
    return *record;
  }

  std::vector<Service> GetAll(const UserContext&) const override {
    return Collect([](const Service&) { return true; });
  }

  std::vector<Service> GetAllWithFront(const UserContext&) const override {
    return Collect([](const Service& s) { return !s.front_url.empty(); });
  }

  tools::Result<Service> GetByName(const UserContext&, std::string_view name) const override {
    if (Record r = Find(name)) return *r;
    return tools::Fail(ServiceNotExist());
  }

  tools::Result<Service> GetById(const UserContext&, uint64_t id) const override {
    if (Record r = FindById(id)) return *r;
    return tools::Fail(ServiceNotExist());
  }

  std::vector<Service> GetByNames(const UserContext&,
                                  const std::vector<std::string>& names) const override {
    std::vector<Service> found;
    found.reserve(names.size());
    for (const auto& name : names) {
      if (Record r = Find(name)) found.push_back(*r);
    }
    return found;
  }

  tools::Result<Service> ChangeStatusByName(const UserContext&, std::string_view name,
                                            std::string_view status) override {
    return Change(name, [&](Service& s) {
      s.status = status;
      s.update_date = now_();
    });
  }

  tools::Result<Service> ChangeStatus(const UserContext&, uint64_t id,
                                      std::string_view status) override {
    Record found = FindById(id);
    if (!found) return tools::Fail(ServiceNotExist());
    return Change(
        found->name, [&](Service& s) { s.status = status; }, id);
  }

  tools::Result<ListResult> List(const UserContext&, const ListParams& params) const override {
    auto parsed = ParseOrdering(params);
    if (!parsed) return tools::Fail(parsed.error());
    const std::optional<Ordering>& ordering = *parsed;
    size_t offset = static_cast<size_t>(std::max<int64_t>(params.offset, 0));
    std::optional<size_t> page_end;
    if (params.limit > 0) page_end = offset + static_cast<size_t>(params.limit);

    ListResult result;
    if (ordering && ordering->key == OrderKey::kName && page_end && SelectsAll(params)) {
      return PageByName(offset, *page_end, ordering->descending);
    }
    std::vector<Record> kept;
    // The caller's filter, after the selection; its first error ends the walk's use of records.
    std::optional<tools::Error> filter_error;
    auto keep = [&](const Record& r) {
      if (filter_error || !Selected(*r, params)) return false;
      if (!params.filter) return true;
      tools::Result<bool> kept_by_filter = params.filter(*r);
      if (!kept_by_filter) filter_error = kept_by_filter.error();
      return kept_by_filter.value_or(false);
    };
    if (ordering && page_end) {
      // Only the first offset+limit records of the order are needed: keep them in a heap whose
      // top is the last of them, so most records cost one comparison and no copy.
      WithComparison(*ordering, [&](auto first) {
        auto heap_order = [&](const Record& a, const Record& b) { return first(*a, *b); };
        kept.reserve(std::min(*page_end, size_t{1024}));
        Walk([&](const Record& r) {
          if (!keep(r)) return;
          ++result.total;
          if (kept.size() < *page_end) {
            kept.push_back(r);
            std::push_heap(kept.begin(), kept.end(), heap_order);
          } else if (first(*r, *kept.front())) {
            std::pop_heap(kept.begin(), kept.end(), heap_order);
            kept.back() = r;
            std::push_heap(kept.begin(), kept.end(), heap_order);
          }
        });
        std::sort_heap(kept.begin(), kept.end(), heap_order);
        return 0;
      });
    } else {
      kept.reserve(Size());
      Walk([&](const Record& r) {
        if (keep(r)) kept.push_back(r);
      });
      result.total = static_cast<int64_t>(kept.size());
      if (ordering) {
        WithComparison(*ordering, [&](auto first) {
          std::sort(kept.begin(), kept.end(),
                    [&](const Record& a, const Record& b) { return first(*a, *b); });
          return 0;
        });
      }
    }

    if (filter_error) return tools::Fail(*filter_error);
    size_t end = std::min(kept.size(), page_end.value_or(kept.size()));
    if (offset >= end) return result;
    result.services.reserve(end - offset);
    for (size_t i = offset; i < end; ++i) result.services.push_back(*kept[i]);
    return result;
  }

 private:
  static bool SelectsAll(const ListParams& p) {
    return p.type.empty() && p.status.empty() && !p.has_front_url && !p.filter;
  }

  // A page of every record in name order, read from the name index: the cost follows the page's
  // end, not the number of records.
  ListResult PageByName(size_t offset, size_t page_end, bool descending) const {
    ListResult result;
    std::shared_lock names(names_mu_);
    result.total = static_cast<int64_t>(names_.size());
    if (offset >= names_.size()) return result;
    size_t count = std::min(page_end, names_.size()) - offset;
    result.services.reserve(count);
    auto take = [&](auto it) {
      std::advance(it, offset);
      for (; count > 0; ++it, --count) {
        if (Record r = Find(*it)) result.services.push_back(*r);
      }
    };
    if (descending) {
      take(names_.rbegin());
    } else {
      take(names_.begin());
    }
    return result;
  }

  Shard& ShardOf(std::string_view name) { return shards_[NameHash{}(name) % kShards]; }
  const Shard& ShardOf(std::string_view name) const { return shards_[NameHash{}(name) % kShards]; }

  size_t Size() const {
    size_t n = 0;
    for (const auto& shard : shards_) {
      std::shared_lock lock(shard.mu);
      n += shard.records.size();
    }
    return n;
  }

  Record Find(std::string_view name) const {
    const Shard& shard = ShardOf(name);
    std::shared_lock lock(shard.mu);
    auto it = shard.records.find(name);
    return it == shard.records.end() ? nullptr : it->second;
  }

  template <typename Visit>
  void Walk(Visit&& visit) const {
    for (const auto& shard : shards_) {
      std::shared_lock lock(shard.mu);
      for (const auto& [name, record] : shard.records) visit(record);
    }
  }

  Record FindById(uint64_t id) const {
    std::string name;
    {
      std::lock_guard ids(upsert_mu_);
      auto it = names_by_id_.find(id);
      if (it == names_by_id_.end()) return nullptr;
      name = it->second;
    }
    // An upsert of the name between the two lookups gave it another identifier.
    Record record = Find(name);
    return record && record->id == id ? record : nullptr;
  }

  template <typename Keep>
  std::vector<Service> Collect(Keep&& keep) const {
    std::vector<Service> out;
    out.reserve(Size());
    Walk([&](const Record& r) {
      if (keep(*r)) out.push_back(*r);
    });
    return out;
  }

  // Replaces the record of `name` by an edited copy, under the shard's lock so that a concurrent
  // upsert is never overwritten by a copy of the record it replaced. With `only_id`, the record
  // must still carry that identifier.
  template <typename Edit>
  tools::Result<Service> Change(std::string_view name, Edit&& edit,
                                std::optional<uint64_t> only_id = std::nullopt) {
    Shard& shard = ShardOf(name);
    std::unique_lock lock(shard.mu);
    auto it = shard.records.find(name);
    if (it == shard.records.end() || (only_id && it->second->id != *only_id)) {
      return tools::Fail(ServiceNotExist());
    }
    auto changed = std::make_shared<Service>(*it->second);
    edit(*changed);
    it->second = changed;
    return *changed;
  }

  std::function<app_models::Time()> now_;
  std::array<Shard, kShards> shards_;
  // Every stored name in byte order, viewing the shards' keys (which stay in place while their
  // record is stored): the pages of the name ordering. Lock order: upsert_mu_, names_mu_, a
  // shard's mu.
  mutable std::shared_mutex names_mu_;
  std::set<std::string_view> names_;
  mutable std::mutex upsert_mu_;
  uint64_t last_id_ = 0;                                   // guarded by upsert_mu_
  std::unordered_map<uint64_t, std::string> names_by_id_;  // guarded by upsert_mu_
};

}  // namespace

std::unique_ptr<services_storage::Interface> NewInMemoryServicesStorage(StorageOptions options) {
  return std::make_unique<InMemoryServicesStorage>(std::move(options));
}

}  // namespace discovery::repository
