/*
 * Hands out per-name mutexes from sharded tables. Lock counts the caller in under the shard's lock
 * and waits outside it; Unlock counts it out and retires the entry after its last user.
 */
#include "src/service_registry/name_locks.h"

namespace discovery::service_registry {

NameLocks::Guard::~Guard() {
  if (locks_ != nullptr) locks_->Unlock(entry_, name_);
}

NameLocks::Guard NameLocks::Lock(std::string_view name) {
  Shard& shard = ShardOf(name);
  Entry* entry;
  std::string_view key;
  {
    std::lock_guard lock(shard.mu);
    auto it = shard.entries.find(name);
    if (it == shard.entries.end()) {
      if (shard.spare.empty()) {
        it = shard.entries.try_emplace(std::string(name)).first;
      } else {
        Map::node_type node = std::move(shard.spare.back());
        shard.spare.pop_back();
        node.key().assign(name);
        it = shard.entries.insert(std::move(node)).position;
      }
    }
    entry = &it->second;
    key = it->first;
    // Counted before the shard's lock is released, so the entry cannot be dropped while this
    // caller waits for its mutex.
    ++entry->users;
  }
  entry->mu.lock();
  return Guard(this, entry, key);
}

void NameLocks::Unlock(Entry* entry, std::string_view name) {
  Shard& shard = ShardOf(name);
  std::lock_guard lock(shard.mu);
  entry->mu.unlock();
  if (--entry->users > 0) return;
  // `name` views this node's key, so it is not read after this lookup.
  Map::node_type node = shard.entries.extract(shard.entries.find(name));
  if (shard.spare.size() < kSpareNodes) shard.spare.push_back(std::move(node));
}

size_t NameLocks::Size() const {
  size_t size = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    size += shard.entries.size();
  }
  return size;
}

}  // namespace discovery::service_registry
