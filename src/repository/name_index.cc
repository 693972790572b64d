/*
 * Keeps names sorted by bytes in blocks, with a parallel array of first entries that tells which
 * block a name belongs to. Insert and Erase search that array, then the one block it points at,
 * and must leave both arrays in step. A block that fills up is halved by Split, and one that
 * empties is removed with its first entry, so a search never meets an empty block.
 */
#include "src/repository/name_index.h"

#include <algorithm>
#include <cstring>

namespace discovery::repository {

NameIndex::Entry NameIndex::EntryOf(std::string_view name) {
  // Unsigned, so that a byte such as 0xff shifts in without sign extension and sorts after the
  // letters. The name "ab" gives head[0] 0x6162000000000000 and head[1] 0.
  unsigned char bytes[16] = {};
  std::memcpy(bytes, name.data(), std::min(name.size(), sizeof bytes));
  Entry entry{{0, 0}, name};
  for (size_t i = 0; i < sizeof bytes; ++i) {
    entry.head[i / 8] = (entry.head[i / 8] << 8) | bytes[i];
  }
  return entry;
}

// Byte order of the names: the heads compare as the names' first 16 bytes do, except that a
// name shorter than 16 bytes ties with itself followed by zero bytes, which the names decide.
bool NameIndex::Before(const Entry& a, const Entry& b) {
  if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
  if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
  return a.name < b.name;
}

void NameIndex::Insert(std::string_view name) {
  Entry entry = EntryOf(name);
  ++size_;
  if (blocks_.empty()) {
    blocks_.emplace_back().reserve(kBlockSize);
    blocks_.back().push_back(entry);
    firsts_.push_back(entry);
    return;
  }
  // The last block whose first entry comes before the name, or the first block.
  auto after = std::upper_bound(firsts_.begin(), firsts_.end(), entry, Before);
  size_t index = after == firsts_.begin() ? 0 : static_cast<size_t>(after - firsts_.begin()) - 1;
  Block& block = blocks_[index];
  auto at = block.insert(std::upper_bound(block.begin(), block.end(), entry, Before), entry);
  if (at == block.begin()) firsts_[index] = entry;
  // Splitting on reaching 256 entries, not past it, keeps the next insert within the block's
  // reserved capacity.
  if (block.size() == kBlockSize) Split(index);
}

void NameIndex::Erase(std::string_view name) {
  Entry entry = EntryOf(name);
  auto after = std::upper_bound(firsts_.begin(), firsts_.end(), entry, Before);
  // The name sorts before every held one, or the index is empty.
  if (after == firsts_.begin()) return;
  size_t index = static_cast<size_t>(after - firsts_.begin()) - 1;
  Block& block = blocks_[index];
  auto at = std::lower_bound(block.begin(), block.end(), entry, Before);
  if (at == block.end() || at->name != name) return;
  block.erase(at);
  --size_;
  if (block.empty()) {
    blocks_.erase(blocks_.begin() + static_cast<ptrdiff_t>(index));
    firsts_.erase(firsts_.begin() + static_cast<ptrdiff_t>(index));
  } else {
    firsts_[index] = block.front();
  }
}

void NameIndex::Split(size_t index) {
  Block upper;
  upper.reserve(kBlockSize);
  Block& lower = blocks_[index];
  upper.assign(lower.begin() + kBlockSize / 2, lower.end());
  lower.resize(kBlockSize / 2);
  // Copied before the move below empties `upper`; that insert may also move the blocks, so `lower`
  // is not used after it.
  firsts_.insert(firsts_.begin() + static_cast<ptrdiff_t>(index) + 1, upper.front());
  blocks_.insert(blocks_.begin() + static_cast<ptrdiff_t>(index) + 1, std::move(upper));
}

void NameIndex::Clear() {
  blocks_.clear();
  firsts_.clear();
  size_ = 0;
}

}  // namespace discovery::repository
