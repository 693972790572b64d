/*
 * Groups links into one ring per tick in an ordered map, under a single mutex. Insert adds links,
 * Unlink withdraws them, and a driver alternates TakeDue with Rearm. They share `awaited_`, which
 * decides whether Insert tells its caller to move the timer.
 */
#include "src/service_registry/deadline_buckets.h"

#include <iterator>

#include "tools/errors/errors.h"

namespace discovery::service_registry {

bool DeadlineBuckets::Insert(Link* link, uint64_t tick) {
  if (tick == kUnlinked) --tick;  // that value marks an unlinked link
  std::lock_guard lock(mu_);
  if (link->tick != kUnlinked) throw tools::Panic("DeadlineBuckets Insert of a linked link");
  // Deadlines mostly come in order: look from the end first.
  auto at = buckets_.end();
  if (!buckets_.empty()) {
    auto last = std::prev(at);
    if (last->first == tick) {
      at = last;
    } else if (last->first > tick) {
      at = buckets_.lower_bound(tick);
    }
  }
  // With buckets 30 and 50, tick 40 finds 50 and is placed before it; a tick past the last bucket
  // goes in at the end.
  if (at == buckets_.end() || at->first != tick) at = buckets_.try_emplace(at, tick);
  Ring& ring = at->second;
  link->tick = tick;
  link->next = &ring;
  // Joins at the tail, just before the head, so a bucket is taken in insertion order.
  link->prev = ring.prev;
  ring.prev->next = link;
  ring.prev = link;
  ++linked_;
  // While `awaited_` is 0 no tick is below it, so nothing is reported.
  if (tick >= awaited_) return false;
  awaited_ = tick;
  return true;
}

void DeadlineBuckets::Unlink(Link* link) {
  std::lock_guard lock(mu_);
  if (link->tick == kUnlinked) return;
  link->prev->next = link->next;
  link->next->prev = link->prev;
  // The ring is empty when the link's neighbours are both its head.
  if (link->prev == link->next) buckets_.erase(link->tick);
  link->prev = link->next = nullptr;
  link->tick = kUnlinked;
  --linked_;
}

void DeadlineBuckets::TakeDue(uint64_t now, std::vector<Link*>& due) {
  std::lock_guard lock(mu_);
  awaited_ = 0;
  auto it = buckets_.begin();
  for (; it != buckets_.end() && it->first <= now; ++it) {
    Ring& ring = it->second;
    for (Link* link = ring.next; link != &ring;) {
      // Read before the link is cleared, or the walk would lose its place.
      Link* next = link->next;
      link->prev = link->next = nullptr;
      link->tick = kUnlinked;
      due.push_back(link);
      --linked_;
      link = next;
    }
  }
  // The ring heads must outlive the walks above, so the buckets go together at the end.
  buckets_.erase(buckets_.begin(), it);
}

std::optional<uint64_t> DeadlineBuckets::Rearm() {
  std::lock_guard lock(mu_);
  if (buckets_.empty()) {
    // Stored ticks are below this value, so the next Insert is reported.
    awaited_ = kUnlinked;
    return std::nullopt;
  }
  awaited_ = buckets_.begin()->first;
  return awaited_;
}

size_t DeadlineBuckets::Linked() const {
  std::lock_guard lock(mu_);
  return linked_;
}

size_t DeadlineBuckets::Buckets() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace discovery::service_registry
