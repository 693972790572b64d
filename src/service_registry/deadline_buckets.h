// The heartbeat listeners' deadlines, kept together in one structure that a single timer drives,
// in place of an Asio timer and a pending wait per listener (about 250 bytes a module).
//
// Time is counted in ticks (the registry makes a tick a hundredth of its second). A listener is a
// `Link` that sits in the bucket of one tick: a doubly linked ring whose head is the bucket's, so
// linking and unlinking touch the link's neighbours and the ordered map of buckets only, and
// links cost two pointers and a tick. Buckets are ordered by tick, the timer waits for the first
// one, and when it fires every bucket of a tick up to the current one is taken whole. Most
// listeners of a registry share one time-out, so a new link usually lands in the last bucket or
// one after it, which the map finds from its end.
//
// The structure also remembers the tick its driver waits for: Insert reports a link that is due
// before it, which is the only time the driver's timer has to move (a registering thread then
// asks the timer's own thread to do it). Synchronized by a mutex of its own; takes no other lock.
//
//   DeadlineBuckets buckets;
//   if (buckets.Insert(&listener, tick)) RearmDriverSoon();        // earlier than its wait
//   buckets.Unlink(&listener);                                     // cancelled
//   std::vector<DeadlineBuckets::Link*> due;
//   buckets.TakeDue(now_tick, due);                                // the driver fired
//   std::optional<uint64_t> next = buckets.Rearm();                // what it waits for next
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace discovery::service_registry {

class DeadlineBuckets {
 public:
  static constexpr uint64_t kUnlinked = UINT64_MAX;

  // What a listener embeds. Touched by the structure only, under its lock.
  struct Link {
    Link* prev = nullptr;
    Link* next = nullptr;
    uint64_t tick = kUnlinked;
  };

  DeadlineBuckets() = default;
  DeadlineBuckets(const DeadlineBuckets&) = delete;
  DeadlineBuckets& operator=(const DeadlineBuckets&) = delete;

  // Puts an unlinked `link` in the bucket of `tick`. True when the driver has to wait for an
  // earlier tick than it does; it is then taken to do so (a later Insert of the same tick is not
  // reported again).
  bool Insert(Link* link, uint64_t tick);

  // Takes `link` out of its bucket, if it is in one; an emptied bucket goes.
  void Unlink(Link* link);

  // Appends the links of every tick up to `now` to `due`, earliest tick first, and unlinks them.
  // Until the next Rearm, no Insert is reported: the driver looks at the buckets before it waits.
  void TakeDue(uint64_t now, std::vector<Link*>& due);

  // The first tick, which the driver is then taken to wait for, or none (and it does not wait).
  std::optional<uint64_t> Rearm();

  size_t Linked() const;
  size_t Buckets() const;

 private:
  // A bucket's ring head. Not movable: its neighbours point at it. Map nodes stay where they are.
  struct Ring : Link {
    Ring() { prev = next = this; }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
  };

  mutable std::mutex mu_;
  std::map<uint64_t, Ring> buckets_;
  size_t linked_ = 0;
  // The tick the driver waits for: kUnlinked when it waits for none, 0 while it is taking due
  // links (it looks at the buckets before it waits again).
  uint64_t awaited_ = kUnlinked;
};

}  // namespace discovery::service_registry
