// One lock per module name, for the registry's read-change-write sequences on one module.
//
// A name's entry exists only while some caller holds or waits for its lock, so names that
// clients merely mention (a heartbeat for a name never registered) leave nothing behind; every
// caller of one name still shares one lock object. The table's own shard locks are held only
// while an entry is found, made or dropped, never while a name's lock is waited for.
//
// Every heartbeat takes a lock, so taking one allocates nothing in the steady state: a dropped
// entry's node is kept aside in its shard (a few per shard) and reused for the next new name.
//
//   {
//     NameLocks::Guard guard = locks.Lock("files");
//     ... read, change, write the module "files" ...
//   }  // unlocked; the entry goes when no other caller uses it
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace discovery::service_registry {

class NameLocks {
 private:
  struct Entry;

 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : locks_(std::exchange(other.locks_, nullptr)), entry_(other.entry_), name_(other.name_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class NameLocks;
    Guard(NameLocks* locks, Entry* entry, std::string_view name)
        : locks_(locks), entry_(entry), name_(name) {}
    NameLocks* locks_;
    Entry* entry_;
    std::string_view name_;  // the entry's key, which stays while the lock is held
  };

  // Blocks until the name's lock is free, then holds it until the guard goes.
  [[nodiscard]] Guard Lock(std::string_view name);

  // The names that have an entry now: those locked or waited for.
  size_t Size() const;

 private:
  struct Entry {
    std::mutex mu;
    size_t users = 0;  // callers holding or waiting for `mu`; guarded by the shard's lock
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Node-based: an entry stays where it is while others come and go.
  using Map = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;
  struct Shard {
    mutable std::mutex mu;
    Map entries;
    std::vector<Map::node_type> spare;  // dropped entries' nodes, for the next new names
  };
  static constexpr size_t kShards = 64;
  static constexpr size_t kSpareNodes = 4;

  Shard& ShardOf(std::string_view name) { return shards_[Hash{}(name) % kShards]; }
  void Unlock(Entry* entry, std::string_view name);

  std::array<Shard, kShards> shards_;
};

}  // namespace discovery::service_registry
