#include "src/service_registry/name_locks.h"

namespace discovery::service_registry {

NameLocks::Guard::~Guard() {
  if (locks_ != nullptr) locks_->Unlock(name_);
}

NameLocks::Guard NameLocks::Lock(std::string_view name) {
  Shard& shard = ShardOf(name);
  Entry* entry;
  {
    std::lock_guard lock(shard.mu);
    auto it = shard.entries.find(name);
    if (it == shard.entries.end()) it = shard.entries.try_emplace(std::string(name)).first;
    entry = &it->second;
    ++entry->users;
  }
  entry->mu.lock();
  return Guard(this, std::string(name));
}

void NameLocks::Unlock(const std::string& name) {
  Shard& shard = ShardOf(name);
  std::lock_guard lock(shard.mu);
  auto it = shard.entries.find(name);
  it->second.mu.unlock();
  if (--it->second.users == 0) shard.entries.erase(it);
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
