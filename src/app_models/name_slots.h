// Flat hash tables of objects keyed by their `name` member: a slot keeps the name's hash beside
// the owning pointer, so a lookup compares hashes in the table and reads an object only on a
// match, and growing the table never reads the objects. The store's records and the registry's
// listeners are kept this way.
//
//   boost::unordered_flat_set<NameSlot<std::unique_ptr<Service>>, NameSlotHash, NameSlotEqual> t;
//   NameKey key("files");                       // hashes once for the whole operation
//   t.insert({key.hash, std::make_unique<Service>(service)});
//   auto it = t.find(key);                      // it->object->name == "files"
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>

namespace discovery::app_models {

// A name with its hash, computed once per operation.
struct NameKey {
  explicit NameKey(std::string_view name) : hash(std::hash<std::string_view>{}(name)), name(name) {}
  size_t hash;
  std::string_view name;
};

template <typename Pointer>
struct NameSlot {
  size_t hash;  // of object->name
  Pointer object;
};

struct NameSlotHash {
  using is_transparent = void;
  template <typename Pointer>
  size_t operator()(const NameSlot<Pointer>& slot) const {
    return slot.hash;
  }
  size_t operator()(const NameKey& key) const { return key.hash; }
};

struct NameSlotEqual {
  using is_transparent = void;
  // On a hash match, every cache line of the object's first 256 bytes is asked for at once, before
  // the name is compared: the caller's reads and writes of other fields (a record's status and
  // update date) then wait for the same memory round trip as the name instead of one more each.
  template <typename T>
  static void Prefetch(const T& object) {
    const char* p = reinterpret_cast<const char*>(&object);
    for (size_t at = 0; at < std::min<size_t>(sizeof(T), 256); at += 64) __builtin_prefetch(p + at);
  }
  template <typename Pointer>
  bool operator()(const NameSlot<Pointer>& a, const NameSlot<Pointer>& b) const {
    return a.hash == b.hash && a.object->name == b.object->name;
  }
  template <typename Pointer>
  bool operator()(const NameKey& key, const NameSlot<Pointer>& slot) const {
    if (key.hash != slot.hash) return false;
    Prefetch(*slot.object);
    return key.name == slot.object->name;
  }
  template <typename Pointer>
  bool operator()(const NameSlot<Pointer>& slot, const NameKey& key) const {
    return (*this)(key, slot);
  }
};

}  // namespace discovery::app_models
