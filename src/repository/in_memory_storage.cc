// Records live in a fixed number of shards, each an open-addressing hash table behind its own
// reader-writer lock, so a lookup or a write locks one shard for a moment and a walk locks one
// shard at a time: no read ever waits behind a walk of the whole store. A record is one heap
// object that stays where it is until DeleteAll; writes change it in place under its shard's
// lock, and readers copy what they return under the same lock, so a reader sees a record before
// or after a write, never a mix. A status change thus costs no allocation and no copy, which
// matters because every heartbeat makes one.
//
// A table slot holds the name's hash next to the record's address: a lookup reads the slot and
// then the record, and growing a table never reads the records. Prefetch lets a caller have both
// read while it reads memory of its own.
//
// A list walks the selection once and keeps only the records its page needs.
//
// Identifiers come from a counter that DeleteAll resets. Upserts take it under one lock together
// with their write, so no two records ever share an identifier, also once records are removed. The
// same lock guards an index from identifier to record, so a lookup by identifier is one hash
// lookup, not a walk.
#include "src/repository/in_memory_storage.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include <boost/unordered/unordered_flat_map.hpp>
#include "src/app_models/name_table.h"
#include "src/repository/name_index.h"
#include "tools/text/text.h"

namespace discovery::repository {
namespace {

using app_models::ListParams;
using app_models::Service;
using app_models::ServiceNotExist;
using app_models::UserContext;
using services_storage::ListResult;

using app_models::NameKey;
using watch::ChangeKind;

struct Shard {
  mutable std::shared_mutex mu;
  // A record's name never changes while it is stored: the indexes view its characters.
  app_models::NameTable<std::unique_ptr<Service>> records;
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
  const std::string key = tools::text::AsciiLower(p.order_by);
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

class InMemoryServicesStorage final : public Replica {
 public:
  InMemoryServicesStorage(StorageOptions options, bool replica)
      : now_(options.now ? std::move(options.now)
                         : [] { return std::chrono::system_clock::now(); }),
        feed_(options.feed),
        own_feed_(replica ? nullptr : options.feed) {}

  void DeleteAll(const UserContext&) override {
    if (own_feed_) own_feed_->Reset();
    std::lock_guard ids(upsert_mu_);
    std::unique_lock names(names_mu_);
    names_.Clear();  // before the names it views go
    records_by_id_.clear();
    for (auto& shard : shards_) {
      std::unique_lock lock(shard.mu);
      shard.records.Clear();
    }
    last_id_ = 0;
  }

  Service Upsert(const UserContext&, const Service& service) override {
    auto fresh = std::make_unique<Service>(service);
    std::lock_guard ids(upsert_mu_);
    fresh->id = ++last_id_;
    fresh->create_date = now_();
    fresh->update_date = now_();
    Service stored = *fresh;
    std::optional<Service> previous = Store(std::move(fresh), own_feed_ != nullptr);
    if (own_feed_) {
      own_feed_->Publish(
          {.kind = ChangeKind::kRegister, .record = stored, .previous = std::move(previous)});
    }
    return stored;
  }

  void Put(const Service& service) override {
    auto fresh = std::make_unique<Service>(service);
    std::lock_guard ids(upsert_mu_);
    std::optional<Service> previous = Store(std::move(fresh), feed_ != nullptr);
    if (!feed_) return;
    ChangeKind kind = ChangeKind::kRegister;
    if (previous && previous->id == service.id) {
      Service unchanged = *previous;
      unchanged.update_date = service.update_date;
      if (unchanged == service) return;
      if (previous->status != service.status) kind = StatusChangeKind(service.status);
    }
    feed_->PublishAt(change_index_,
                     {.kind = kind, .record = service, .previous = std::move(previous)});
  }

  void SetChangeIndex(uint64_t index) override {
    std::lock_guard ids(upsert_mu_);
    change_index_ = index;
  }

  bool Remove(std::string_view name) override {
    std::unique_ptr<Service> removed;  // freed once the locks are let go
    NameKey key(name);
    Shard& shard = ShardOf(key);
    std::lock_guard ids(upsert_mu_);
    std::unique_lock names(names_mu_);
    std::unique_lock lock(shard.mu);
    Service* record = shard.records.Find(key);
    if (!record) return false;
    names_.Erase(key.name);
    records_by_id_.erase(record->id);
    removed = shard.records.Erase(key);
    if (feed_) feed_->PublishAt(change_index_, Removal(*removed));
    return true;
  }

  std::vector<Service> GetAll(const UserContext&) const override {
    return Collect([](const Service&) { return true; });
  }

  tools::Result<Service> GetByName(const UserContext&, std::string_view name) const override {
    if (auto found = Find(NameKey(name))) return *std::move(found);
    return tools::Fail(ServiceNotExist());
  }

  tools::Result<std::string> GetNameById(const UserContext&, uint64_t id) const override {
    std::optional<std::string> name;
    WithId(id, [&](const Service& s) { name = s.name; });
    if (name) return *std::move(name);
    return tools::Fail(ServiceNotExist());
  }

  tools::Status ChangeStatusByName(const UserContext&, std::string_view name,
                                   std::string_view status) override {
    NameKey key(name);
    Shard& shard = ShardOf(key);
    std::unique_lock lock(shard.mu);
    Service* record = shard.records.Find(key);
    if (!record) return tools::Fail(ServiceNotExist());
    // A beat that leaves the status as it was is no change: it costs the comparison only.
    if (own_feed_ && record->status != status) {
      Service previous = *record;
      record->status = status;
      record->update_date = now_();
      PublishStatus(std::move(previous), *record);
      return {};
    }
    record->status = status;
    record->update_date = now_();
    return {};
  }

  bool DeleteIfStatus(const UserContext&, uint64_t id, std::string_view status) override {
    std::unique_ptr<Service> removed;  // freed once the locks are let go
    std::lock_guard ids(upsert_mu_);
    auto it = records_by_id_.find(id);
    if (it == records_by_id_.end()) return false;
    NameKey key(it->second->name);
    Shard& shard = ShardOf(key);
    std::unique_lock names(names_mu_);
    std::unique_lock lock(shard.mu);
    if (it->second->status != status) return false;
    names_.Erase(key.name);
    records_by_id_.erase(it);
    removed = shard.records.Erase(key);
    if (own_feed_) own_feed_->Publish(Removal(*removed));
    return true;
  }

  void Prefetch(std::string_view name) const override {
    NameKey key(name);
    const Shard& shard = ShardOf(key);
    std::shared_lock lock(shard.mu);
    shard.records.PrefetchObject(key);
  }

  tools::Status ChangeStatus(const UserContext&, uint64_t id, std::string_view status) override {
    bool found = WithId(id, [&](Service& s) {
      if (own_feed_ && s.status != status) {
        Service previous = s;
        s.status = status;
        PublishStatus(std::move(previous), s);
      }
      s.status = status;
    });
    if (found) return {};
    return tools::Fail(ServiceNotExist());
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
    // Records are read under their shard's lock only, so what is kept is a copy.
    std::vector<Service> kept;
    // The caller's filter, after the selection; its first error ends the walk's use of records.
    std::optional<tools::Error> filter_error;
    auto keep = [&](const Service& s) {
      if (filter_error || !Selected(s, params)) return false;
      if (!params.filter) return true;
      tools::Result<bool> kept_by_filter = params.filter(s);
      if (!kept_by_filter) filter_error = kept_by_filter.error();
      return kept_by_filter.value_or(false);
    };
    if (ordering && page_end) {
      // Only the first offset+limit records of the order are needed: keep them in a heap whose
      // top is the last of them, so most records cost one comparison and no copy.
      WithComparison(*ordering, [&](auto first) {
        kept.reserve(std::min(*page_end, size_t{1024}));
        Walk([&](const Service& s) {
          if (!keep(s)) return;
          ++result.total;
          if (kept.size() < *page_end) {
            kept.push_back(s);
            std::push_heap(kept.begin(), kept.end(), first);
          } else if (first(s, kept.front())) {
            std::pop_heap(kept.begin(), kept.end(), first);
            kept.back() = s;
            std::push_heap(kept.begin(), kept.end(), first);
          }
        });
        std::sort_heap(kept.begin(), kept.end(), first);
        return 0;
      });
    } else {
      kept.reserve(Size());
      Walk([&](const Service& s) {
        if (keep(s)) kept.push_back(s);
      });
      result.total = static_cast<int64_t>(kept.size());
      if (ordering) {
        WithComparison(*ordering, [&](auto first) {
          std::sort(kept.begin(), kept.end(), first);
          return 0;
        });
      }
    }

    if (filter_error) return tools::Fail(*filter_error);
    size_t end = std::min(kept.size(), page_end.value_or(kept.size()));
    if (offset >= end) return result;
    result.services.assign(std::make_move_iterator(kept.begin() + static_cast<ptrdiff_t>(offset)),
                           std::make_move_iterator(kept.begin() + static_cast<ptrdiff_t>(end)));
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
    result.total = static_cast<int64_t>(names_.Size());
    if (offset >= names_.Size()) return result;
    size_t count = std::min(page_end, names_.Size()) - offset;
    result.services.reserve(count);
    names_.ForEach(offset, count, descending, [&](std::string_view name) {
      if (auto s = Find(NameKey(name))) result.services.push_back(*std::move(s));
    });
    return result;
  }

  Shard& ShardOf(const NameKey& key) { return shards_[key.hash % kShards]; }
  const Shard& ShardOf(const NameKey& key) const { return shards_[key.hash % kShards]; }

  size_t Size() const {
    size_t n = 0;
    for (const auto& shard : shards_) {
      std::shared_lock lock(shard.mu);
      n += shard.records.Size();
    }
    return n;
  }

  static ChangeKind StatusChangeKind(std::string_view status) {
    return status == app_models::status::Down ? ChangeKind::kDeregister : ChangeKind::kStatus;
  }

  static watch::Change Removal(const Service& last) {
    return {.kind = ChangeKind::kDeregister, .record = last, .removed = true, .previous = last};
  }

  // Under the record's shard lock, so that the changes of one record reach the feed in order.
  void PublishStatus(Service previous, const Service& now) {
    own_feed_->Publish(
        {.kind = StatusChangeKind(now.status), .record = now, .previous = std::move(previous)});
  }

  // With upsert_mu_ held: stores the record under its name, in place of the name's record if
  // any, and returns a copy of the record it replaced when `keep_previous`.
  std::optional<Service> Store(std::unique_ptr<Service> fresh, bool keep_previous) {
    std::optional<Service> previous;
    NameKey key(fresh->name);
    Shard& shard = ShardOf(key);
    std::unique_lock names(names_mu_);
    std::unique_lock lock(shard.mu);
    if (Service* found = shard.records.Find(key); !found) {
      Service* record = fresh.get();
      shard.records.Insert(key, std::move(fresh));
      names_.Insert(record->name);
      records_by_id_.emplace(record->id, record);
    } else {
      Service& record = *found;
      if (keep_previous) previous = record;
      records_by_id_.erase(record.id);
      // The record keeps its own name string, whose characters the indexes view.
      std::swap(fresh->name, record.name);
      record = std::move(*fresh);
      records_by_id_.emplace(record.id, &record);
    }
    return previous;
  }

  std::optional<Service> Find(const NameKey& key) const {
    const Shard& shard = ShardOf(key);
    std::shared_lock lock(shard.mu);
    const Service* record = shard.records.Find(key);
    if (!record) return std::nullopt;
    return *record;
  }

  // Calls `use` with the record of identifier `id` under its shard's lock (exclusive when `use`
  // takes a record it may change); false when no stored record has that identifier.
  template <typename Use>
  bool WithId(uint64_t id, Use&& use) const {
    // Held throughout: no upsert or DeleteAll moves the identifier or frees the record meanwhile,
    // so the record's name can be read before its shard is locked.
    std::lock_guard ids(upsert_mu_);
    auto it = records_by_id_.find(id);
    if (it == records_by_id_.end()) return false;
    Service* record = it->second;
    const Shard& shard = ShardOf(NameKey(record->name));
    if constexpr (std::is_invocable_v<Use, const Service&>) {
      std::shared_lock lock(shard.mu);
      use(std::as_const(*record));
    } else {
      std::unique_lock lock(shard.mu);
      use(*record);
    }
    return true;
  }

  template <typename Visit>
  void Walk(Visit&& visit) const {
    for (const auto& shard : shards_) {
      std::shared_lock lock(shard.mu);
      shard.records.ForEach(visit);
    }
  }

  template <typename Keep>
  std::vector<Service> Collect(Keep&& keep) const {
    std::vector<Service> out;
    out.reserve(Size());
    Walk([&](const Service& s) {
      if (keep(s)) out.push_back(s);
    });
    return out;
  }

  std::function<app_models::Time()> now_;
  watch::ChangeFeed* const feed_;
  // The feed that the store's own writes tell: none for a replica, whose changes come by Put.
  watch::ChangeFeed* const own_feed_;
  uint64_t change_index_ = 0;  // guarded by upsert_mu_
  std::array<Shard, kShards> shards_;
  // Every stored name in byte order, viewing the records' names: the pages of the name
  // ordering. Lock order: upsert_mu_, names_mu_, a shard's mu.
  mutable std::shared_mutex names_mu_;
  NameIndex names_;
  mutable std::mutex upsert_mu_;
  uint64_t last_id_ = 0;                                         // guarded by upsert_mu_
  boost::unordered_flat_map<uint64_t, Service*> records_by_id_;  // guarded by upsert_mu_
};

}  // namespace

std::unique_ptr<services_storage::Interface> NewInMemoryServicesStorage(StorageOptions options) {
  return std::make_unique<InMemoryServicesStorage>(std::move(options), false);
}

std::unique_ptr<Replica> NewInMemoryReplica(watch::ChangeFeed* feed) {
  return std::make_unique<InMemoryServicesStorage>(StorageOptions{.feed = feed}, true);
}

}  // namespace discovery::repository
