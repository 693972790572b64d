/*
 * Checks the index against a std::set of the same strings, which also orders them by unsigned
 * bytes. One test carries a single index through filling, paging both ways, erasing, inserting
 * again and clearing, so each stage starts from the state the one before left.
 */
#include "src/repository/name_index.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

namespace discovery::repository {
namespace {

std::vector<std::string> Page(const NameIndex& index, size_t offset, size_t count, bool desc) {
  std::vector<std::string> names;
  index.ForEach(offset, count, desc, [&](std::string_view name) { names.emplace_back(name); });
  return names;
}

// Enough names for many block splits; among them names that share their first 16 bytes, are
// prefixes of one another, or hold zero and high bytes, where the kept heads cannot decide.
TEST(NameIndex, PagesFollowByteOrderInBothDirectionsAcrossBlocks) {
  std::vector<std::string> names = {"",
                                    "a",
                                    std::string("a\0", 2),
                                    std::string("a\0b", 3),
                                    "ab",
                                    "\xff",
                                    "\xff\xff",
                                    "0123456789abcdef",
                                    "0123456789abcdef0",
                                    "0123456789abcdeg",
                                    "0123456789abcde"};
  std::mt19937 random(7);
  std::uniform_int_distribution<int> length(0, 24), byte(0, 255);
  for (int i = 0; i < 3000; ++i) {
    // The prefix has 21 characters, so all odd-numbered names have equal heads and are ordered by
    // their full text alone.
    std::string name = i % 2 ? "module-shared-prefix-" : "";
    for (int n = length(random); n > 0; --n) name += static_cast<char>(byte(random) % 4 + 'w');
    // The letters before it are w to z, so the trailing number makes each generated name distinct.
    name += std::to_string(i);
    names.push_back(name);
  }
  // The index views the strings in `names`, so the vector must not grow from here on.
  NameIndex index;
  std::set<std::string> expected;
  for (const auto& name : names) {
    // Insert takes only names that are not held yet; the set filters out repeats.
    if (expected.insert(name).second) index.Insert(name);
  }
  ASSERT_EQ(index.Size(), expected.size());

  std::vector<std::string> ascending(expected.begin(), expected.end());
  std::vector<std::string> descending(expected.rbegin(), expected.rend());
  EXPECT_EQ(Page(index, 0, ascending.size(), false), ascending);
  EXPECT_EQ(Page(index, 0, descending.size(), true), descending);
  // Offsets within the first block and well past it; the last one, size - 2, still leaves a full
  // page of two.
  for (size_t offset : {size_t{1}, size_t{127}, size_t{256}, size_t{1000}, ascending.size() - 2}) {
    for (bool desc : {false, true}) {
      const auto& all = desc ? descending : ascending;
      std::vector<std::string> want(all.begin() + offset, all.begin() + offset + 2);
      EXPECT_EQ(Page(index, offset, 2, desc), want) << offset << " " << desc;
    }
  }
  EXPECT_TRUE(Page(index, ascending.size(), 5, false).empty());

  // Erasing two of every three names empties whole blocks and moves blocks' first entries.
  std::vector<std::string> kept;
  // Positions 0, 3, 6 and so on stay, so the smallest name is kept and position 1 is erased.
  for (size_t i = 0; i < ascending.size(); ++i) {
    if (i % 3 == 0) {
      kept.push_back(ascending[i]);
    } else {
      index.Erase(ascending[i]);
    }
  }
  index.Erase("not held");
  index.Erase(ascending[1]);  // gone already
  ASSERT_EQ(index.Size(), kept.size());
  EXPECT_EQ(Page(index, 0, kept.size(), false), kept);
  // The last position in descending order is the smallest name.
  EXPECT_EQ(Page(index, kept.size() - 1, 1, true), std::vector<std::string>{kept.front()});
  // It sorts between the first two kept names, so it comes back at position 1.
  index.Insert(ascending[1]);
  EXPECT_EQ(Page(index, 1, 1, false), std::vector<std::string>{ascending[1]});

  index.Clear();
  EXPECT_EQ(index.Size(), 0u);
  EXPECT_TRUE(Page(index, 0, 5, false).empty());
  // Goes through the path for an index without blocks again.
  index.Insert(names[1]);
  EXPECT_EQ(Page(index, 0, 5, true), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace discovery::repository
