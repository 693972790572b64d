// One lock per module name, for the registry's read-change-write sequences on one module.
//
// A name's entry exists only while some caller holds or waits for its lock, so names that
// clients merely mention (a heartbeat for a name never registered) leave nothing behind; every
// caller of one name still shares one lock object. The table's own shard locks are held only
// while an entry is found or made, never while a name's lock is waited for.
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

namespace discovery::service_registry {

class NameLocks {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : locks_(std::exchange(other.locks_, nullptr)), name_(std::move(other.name_)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class NameLocks;
    Guard(NameLocks* locks, std::string name) : locks_(locks), name_(std::move(name)) {}
    NameLocks* locks_;
    std::string name_;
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
  struct Shard {
    mutable std::mutex mu;
    // Node-based: an entry stays where it is while others come and go.
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries;
  };
  static constexpr size_t kShards = 64;

  Shard& ShardOf(std::string_view name) { return shards_[Hash{}(name) % kShards]; }
  void Unlock(const std::string& name);

  std::array<Shard, kShards> shards_;
};

}  // namespace discovery::service_registry
