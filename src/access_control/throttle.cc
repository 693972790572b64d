/*
 * Failures are counted in two arrays sized once at construction: one entry per address, and for
 * each entry its own stretch of `times_` used as a ring. Fail records an attempt and may start a
 * refusal, and Refused reads what Fail left. Both cut the address to the same length, so they
 * agree on the key.
 */
#include "src/access_control/throttle.h"

#include <algorithm>
#include <cstring>

#include "tools/errors/errors.h"

namespace discovery::access_control {

Throttle::Throttle(Options options) : options_(options) {
  if (options_.failures < 1 || options_.addresses < 1) throw tools::Panic("throttle bounds");
  entries_.resize(options_.addresses);
  times_.resize(options_.addresses * static_cast<size_t>(options_.failures));
  index_.reserve(options_.addresses);
}

Throttle::Clock::duration Throttle::Refused(std::string_view address, Clock::time_point now) const {
  // `refusing_until_` starts at 0 and only grows, so past it no entry can still be refusing and
  // the lock is skipped.
  if (now.time_since_epoch().count() >= refusing_until_.load(std::memory_order_relaxed)) {
    return Clock::duration::zero();
  }
  address = address.substr(0, kMaxAddress);
  std::lock_guard lock(mu_);
  auto found = index_.find(address);
  if (found == index_.end()) return Clock::duration::zero();
  const Entry& entry = entries_[found->second];
  return entry.refused_until > now ? entry.refused_until - now : Clock::duration::zero();
}

bool Throttle::Fail(std::string_view address, Clock::time_point now) {
  address = address.substr(0, kMaxAddress);
  std::lock_guard lock(mu_);
  size_t at = 0;
  if (auto found = index_.find(address); found != index_.end()) {
    at = found->second;
  } else {
    at = next_;
    next_ = (next_ + 1) % entries_.size();
    Entry& entry = entries_[at];
    // The index key is a view of this entry's text, so it must go before the text is overwritten.
    if (entry.used) index_.erase(entry.Address());
    entry = Entry{};
    std::memcpy(entry.address, address.data(), address.size());
    entry.length = static_cast<uint8_t>(address.size());
    entry.used = true;
    index_.emplace(entry.Address(), at);
  }
  Entry& entry = entries_[at];
  // Failures during a refusal are not recorded and do not prolong it.
  if (entry.refused_until > now) return false;
  const size_t ring = static_cast<size_t>(options_.failures);
  Clock::time_point* times = &times_[at * ring];
  // Failures older than the window no longer count.
  while (entry.count > 0 && now - times[entry.first] >= options_.window) {
    entry.first = (entry.first + 1) % ring;
    --entry.count;
  }
  // With a ring of 3, first 2 and count 2, the new time goes to slot 1.
  times[(entry.first + entry.count) % ring] = now;
  if (++entry.count < ring) return false;
  entry.count = 0;
  entry.refused_until = now + options_.block;
  Clock::rep until = entry.refused_until.time_since_epoch().count();
  Clock::rep seen = refusing_until_.load(std::memory_order_relaxed);
  while (seen < until && !refusing_until_.compare_exchange_weak(seen, until)) {
  }
  return true;
}

size_t Throttle::Size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

}  // namespace discovery::access_control
