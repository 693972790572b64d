// An open-addressing hash table of owned objects keyed by their `name` member, laid out so that a
// lookup costs two memory reads, and so that a caller can ask for both before it needs either.
// The store's records and the registry's listeners are kept this way.
//
// A slot is the name's hash beside the owning pointer, in one array probed linearly from the
// hash's home slot: a lookup reads the home slot's cache line (usually the only one it needs),
// compares hashes there, and reads an object only on a match; growing the table moves slots and
// never reads the objects. Erasing shifts later slots of the run back, so no deleted markers
// lengthen probes. The table holds at most three objects for every four slots: even that full, a
// lookup that finds nothing probes eight or nine slots on average, two to four adjacent lines.
//
// Not synchronized: callers guard a table with a lock of their own.
//
//   NameTable<std::unique_ptr<Service>> t;
//   NameKey key("files");                      // hashes once for the whole operation
//   t.Insert(key, std::make_unique<Service>(service));
//   Service* found = t.Find(key);              // found->name == "files"
//
// Two tables, or a table and other cold data, are read in parallel by asking first: Prefetch(key)
// asks for the home slot's line without waiting for it, PrefetchObject(key) waits for the slot
// and asks for the object's first lines. On a processor that waits about as long for memory as
// it takes to run a whole beat from its caches, that is the difference between one and several
// round trips per operation.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace discovery::app_models {

// A name with its hash, computed once per operation.
struct NameKey {
  explicit NameKey(std::string_view name) : hash(std::hash<std::string_view>{}(name)), name(name) {}
  size_t hash;
  std::string_view name;
};

// Asks for every cache line of the object's first 256 bytes at once: a caller's reads and writes
// of other fields (a record's status and update date) then wait for the same memory round trip as
// its name instead of one more each.
template <typename T>
void PrefetchObject(const T& object) {
  const char* p = reinterpret_cast<const char*>(&object);
  for (size_t at = 0; at < std::min<size_t>(sizeof(T), 256); at += 64) __builtin_prefetch(p + at);
  // The compiler takes a prefetch for no effect and would drop a loop that does nothing else,
  // such as the search for the slot that leads here; this marks the address as used.
  asm volatile("" : : "r"(p));
}

template <typename Pointer>  // std::unique_ptr<T> or std::shared_ptr<T>
class NameTable {
 public:
  using Object = typename Pointer::element_type;

  Object* Find(const NameKey& key) const {
    const Slot* slot = SlotOf(key);
    return slot ? slot->object.get() : nullptr;
  }

  // Adds `object`, whose name is `key`'s, when the table has no object of that name; returns
  // whether it did.
  bool Insert(const NameKey& key, Pointer object) {
    if (Find(key)) return false;
    if ((size_ + 1) * 4 > slots_.size() * 3) Grow();
    Place(Slot{key.hash, std::move(object)});
    ++size_;
    return true;
  }

  // Removes the object of `key`'s name when there is one and it is `only` (or any, when `only` is
  // null); returns what it removed.
  Pointer Erase(const NameKey& key, const Object* only = nullptr) {
    Slot* slot = const_cast<Slot*>(SlotOf(key));
    if (!slot || (only && slot->object.get() != only)) return nullptr;
    Pointer removed = std::move(slot->object);
    size_t hole = static_cast<size_t>(slot - slots_.data());
    // Back-shift: a later slot of the run moves into the hole unless its home lies cyclically
    // after the hole and at or before the slot itself, where it is still found.
    for (size_t at = Next(hole); slots_[at].object; at = Next(at)) {
      size_t home = Home(slots_[at].hash);
      bool stays = hole < at ? (hole < home && home <= at) : (hole < home || home <= at);
      if (stays) continue;
      slots_[hole] = std::move(slots_[at]);
      hole = at;
    }
    slots_[hole] = Slot{};
    --size_;
    return removed;
  }

  void Clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    size_ = 0;
  }
  size_t Size() const { return size_; }

  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (const Slot& slot : slots_) {
      if (slot.object) visit(std::as_const(*slot.object));
    }
  }

  // Asks for the cache line of the home slot of `key` and does not wait for it.
  void Prefetch(const NameKey& key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[Home(key.hash)]);
  }
  // Reads the slots (waiting for them) and asks for the first lines of the object whose hash is
  // `key`'s, without comparing names.
  void PrefetchObject(const NameKey& key) const {
    if (slots_.empty()) return;
    for (size_t at = Home(key.hash); slots_[at].object; at = Next(at)) {
      if (slots_[at].hash == key.hash) return app_models::PrefetchObject(*slots_[at].object);
    }
  }

 private:
  struct Slot {
    size_t hash = 0;  // of object->name
    Pointer object;   // null: the slot is free
  };

  // The high bits of a Fibonacci product: every bit of the hash counts, also when callers shard
  // by its low bits.
  size_t Home(size_t hash) const { return (hash * 0x9E3779B97F4A7C15ull) >> shift_; }
  size_t Next(size_t at) const { return (at + 1) & (slots_.size() - 1); }

  const Slot* SlotOf(const NameKey& key) const {
    if (slots_.empty()) return nullptr;
    for (size_t at = Home(key.hash); slots_[at].object; at = Next(at)) {
      const Slot& slot = slots_[at];
      if (slot.hash != key.hash) continue;
      app_models::PrefetchObject(*slot.object);
      if (slot.object->name == key.name) return &slot;
    }
    return nullptr;
  }

  void Place(Slot slot) {
    size_t at = Home(slot.hash);
    while (slots_[at].object) at = Next(at);
    slots_[at] = std::move(slot);
  }

  void Grow() {
    size_t slots = std::max<size_t>(16, slots_.size() * 2);
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots));
    shift_ = 64 - std::countr_zero(slots_.size());
    for (Slot& slot : old) {
      if (slot.object) Place(std::move(slot));
    }
  }

  std::vector<Slot> slots_;  // a power of two in size, or empty
  int shift_ = 64;
  size_t size_ = 0;
};

}  // namespace discovery::app_models
