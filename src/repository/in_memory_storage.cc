// Records live in a fixed number of shards, each a hash map behind its own reader-writer lock,
// so a lookup or a write locks one shard for a moment and a walk locks one shard at a time:
// no read ever waits behind a walk of the whole store. Each entry points at an immutable record;
// a write replaces the pointer, so a reader sees the old record or the new one, never a mix.
//
// Identifiers come from a counter that DeleteAll resets. Upserts take it under one lock together
// with their write, so no two records ever share an identifier.
#include "src/repository/in_memory_storage.h"

#include <algorithm>
#include <array>
#include <mutex>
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

// Sorts the first `count` records of the order into place; the rest stay unordered.
template <typename Key>
void SortFirst(std::vector<Record>& records, size_t count, bool descending, Key key) {
  auto middle = records.begin() + static_cast<std::ptrdiff_t>(count);
  if (descending) {
    std::partial_sort(records.begin(), middle, records.end(),
                      [&](const Record& a, const Record& b) { return key(*b) < key(*a); });
  } else {
    std::partial_sort(records.begin(), middle, records.end(),
                      [&](const Record& a, const Record& b) { return key(*a) < key(*b); });
  }
}

enum class OrderKey { kId, kCreateDate, kUpdateDate, kVersion, kDisplayName, kFrontUrl, kBackUrl,
                      kName, kType, kStatus };

struct Ordering {
  OrderKey key;
  bool descending;
};

// Checks the ordering of a list query; throws tools::Panic for an invalid one.
std::optional<Ordering> ParseOrdering(const ListParams& p) {
  if (p.order_direction.empty()) return std::nullopt;
  if (p.order_direction != "ASC" && p.order_direction != "DESC") {
    throw tools::Panic(fmt::format("not valid order direction - \"{}\"", p.order_direction));
  }
  std::string key = p.order_by;
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::array<std::pair<std::string_view, OrderKey>, 10> kKeys{{
      {"id", OrderKey::kId}, {"create_date", OrderKey::kCreateDate},
      {"update_date", OrderKey::kUpdateDate}, {"version", OrderKey::kVersion},
      {"display_name", OrderKey::kDisplayName}, {"front_url", OrderKey::kFrontUrl},
      {"back_url", OrderKey::kBackUrl}, {"name", OrderKey::kName}, {"type", OrderKey::kType},
      {"status", OrderKey::kStatus}}};
  for (const auto& [name, order_key] : kKeys) {
    if (name == key) return Ordering{order_key, p.order_direction == "DESC"};
  }
  throw tools::Panic(fmt::format("not valid order by - \"{}\"", key));
}

void SortFirst(std::vector<Record>& records, size_t count, Ordering o) {
  bool d = o.descending;
  switch (o.key) {
    case OrderKey::kId: return SortFirst(records, count, d, [](const Service& s) { return s.id; });
    case OrderKey::kCreateDate:
      return SortFirst(records, count, d, [](const Service& s) { return s.create_date; });
    case OrderKey::kUpdateDate:
      return SortFirst(records, count, d, [](const Service& s) { return s.update_date; });
    case OrderKey::kVersion:
      return SortFirst(records, count, d, [](const Service& s) -> auto& { return s.version; });
    case OrderKey::kDisplayName:
      return SortFirst(records, count, d, [](const Service& s) -> auto& { return s.display_name; });
    case OrderKey::kFrontUrl:
      return SortFirst(records, count, d, [](const Service& s) -> auto& { return s.front_url; });
    case OrderKey::kBackUrl:
      return SortFirst(records, count, d, [](const Service& s) -> auto& { return s.back_url; });
    case OrderKey::kName:
      return SortFirst(records, count, d, [](const Service& s) -> auto& { return s.name; });
    case OrderKey::kType:
      return SortFirst(records, count, d, [](const Service& s) -> auto& { return s.type; });
    case OrderKey::kStatus:
      return SortFirst(records, count, d, [](const Service& s) -> auto& { return s.status; });
  }
}

class InMemoryServicesStorage final : public services_storage::Interface {
 public:
  explicit InMemoryServicesStorage(StorageOptions options)
      : now_(options.now ? std::move(options.now) : [] { return std::chrono::system_clock::now(); }) {
    for (auto& shard : shards_) shard.records.reserve(2);
  }

  void DeleteAll(const UserContext&) override {
    std::lock_guard ids(upsert_mu_);
    for (auto& shard : shards_) {
      std::unique_lock lock(shard.mu);
      shard.records.clear();
    }
    last_id_ = 0;
  }

  Service Upsert(const UserContext&, const Service& service) override {
    auto record = std::make_shared<Service>(service);
    std::lock_guard ids(upsert_mu_);
    record->id = ++last_id_;
    record->create_date = now_();
    record->update_date = now_();
    Shard& shard = ShardOf(record->name);
    std::unique_lock lock(shard.mu);
    shard.records.insert_or_assign(record->name, record);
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
    return Change(found->name, [&](Service& s) { s.status = status; }, id);
  }

  ListResult List(const UserContext&, const ListParams& params) const override {
    std::optional<Ordering> ordering = ParseOrdering(params);
    std::vector<Record> selected;
    selected.reserve(Size());
    Walk([&](const Record& r) {
      if (Selected(*r, params)) selected.push_back(r);
    });

    ListResult result;
    result.total = static_cast<int64_t>(selected.size());
    size_t offset = static_cast<size_t>(std::max<int64_t>(params.offset, 0));
    if (offset >= selected.size()) return result;
    size_t end = selected.size();
    if (params.limit > 0) end = std::min(end, offset + static_cast<size_t>(params.limit));
    if (ordering) SortFirst(selected, end, *ordering);

    result.services.reserve(end - offset);
    for (size_t i = offset; i < end; ++i) result.services.push_back(*selected[i]);
    return result;
  }

 private:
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
    for (const auto& shard : shards_) {
      std::shared_lock lock(shard.mu);
      for (const auto& [name, record] : shard.records) {
        if (record->id == id) return record;
      }
    }
    return nullptr;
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
  std::mutex upsert_mu_;
  uint64_t last_id_ = 0;  // guarded by upsert_mu_
};

}  // namespace

std::unique_ptr<services_storage::Interface> NewInMemoryServicesStorage(StorageOptions options) {
  return std::make_unique<InMemoryServicesStorage>(std::move(options));
}

}  // namespace discovery::repository
