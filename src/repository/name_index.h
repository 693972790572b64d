// The store's names in byte order, for the pages of the name ordering.
//
// Names sit in sorted blocks of at most 256 entries with a sorted array of each block's first
// entry on top, so taking a new name costs two binary searches and a shift within one block, and
// at a million names it reads a few cache lines instead of the twenty tree nodes a balanced tree
// would visit. Each entry keeps the name's first 16 bytes as two integers beside a view of the
// whole name, so comparisons mostly end without reading the name's own characters (which sit in
// the store's records, scattered in memory).
//
// The index views the names it is given: they must stay in place until Clear.
//
//   NameIndex index;
//   index.Insert(record->name);
//   index.ForEach(/*offset=*/30, /*count=*/30, /*descending=*/false,
//                 [](std::string_view name) { ... });  // the second page of 30
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace discovery::repository {

class NameIndex {
 public:
  // Takes a name that the index does not hold yet.
  void Insert(std::string_view name);
  // Lets go of a name that the index holds (compared by its characters).
  void Erase(std::string_view name);
  void Clear();
  size_t Size() const { return size_; }

  // Calls `visit` with the names from position `offset` on, at most `count` of them, in
  // ascending or descending byte order.
  template <typename Visit>
  void ForEach(size_t offset, size_t count, bool descending, Visit&& visit) const {
    auto walk = [&](auto first_block, auto end_block, auto entries_of) {
      for (auto block = first_block; block != end_block && count > 0; ++block) {
        if (offset >= block->size()) {
          offset -= block->size();
          continue;
        }
        auto [it, end] = entries_of(*block);
        for (it += static_cast<ptrdiff_t>(offset); it != end && count > 0; ++it, --count) {
          visit(it->name);
        }
        offset = 0;
      }
    };
    if (descending) {
      walk(blocks_.rbegin(), blocks_.rend(),
           [](const Block& b) { return std::pair(b.rbegin(), b.rend()); });
    } else {
      walk(blocks_.begin(), blocks_.end(),
           [](const Block& b) { return std::pair(b.begin(), b.end()); });
    }
  }

 private:
  struct Entry {
    uint64_t head[2];  // the name's first 16 bytes, big-endian, zero-padded
    std::string_view name;
  };
  using Block = std::vector<Entry>;
  static constexpr size_t kBlockSize = 256;

  static Entry EntryOf(std::string_view name);
  static bool Before(const Entry& a, const Entry& b);
  void Split(size_t block);

  std::vector<Block> blocks_;  // each sorted and not empty; all of one before all of the next
  std::vector<Entry> firsts_;  // the first entry of each block
  size_t size_ = 0;
};

}  // namespace discovery::repository
