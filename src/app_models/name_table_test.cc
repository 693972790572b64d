#include "src/app_models/name_table.h"

#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace discovery::app_models {
namespace {

struct Named {
  std::string name;
  int value = 0;
};

using Table = NameTable<std::unique_ptr<Named>>;

// Checks the table against the expected name → value map, for every name the test has used.
void ExpectHolds(const Table& table, const std::map<std::string, int>& expected, int names) {
  ASSERT_EQ(table.Size(), expected.size());
  for (int i = 0; i < names; ++i) {
    std::string name = "n" + std::to_string(i);
    const Named* found = table.Find(NameKey(name));
    auto it = expected.find(name);
    if (it == expected.end()) {
      ASSERT_EQ(found, nullptr) << name;
    } else {
      ASSERT_NE(found, nullptr) << name;
      ASSERT_EQ(found->name, name);
      ASSERT_EQ(found->value, it->second) << name;
    }
  }
  size_t visited = 0;
  table.ForEach([&](const Named& n) {
    ++visited;
    EXPECT_EQ(expected.at(n.name), n.value);
  });
  EXPECT_EQ(visited, expected.size());
}

// Random inserts and erases over a few dozen names keep the table small, so probe runs wrap
// around its end and erasing moves later slots of a run back; after every step every name is
// found exactly when it is held.
TEST(NameTableTest, AgreesWithAMapThroughInsertsAndErasesThatWrapAround) {
  for (int names : {5, 12, 40, 300}) {
    Table table;
    std::map<std::string, int> expected;
    std::mt19937 random(names);
    for (int step = 0; step < 4000; ++step) {
      std::string name = "n" + std::to_string(random() % names);
      NameKey key(name);
      if (random() % 3 == 0) {
        std::unique_ptr<Named> removed = table.Erase(key);
        EXPECT_EQ(removed != nullptr, expected.erase(name) == 1) << name;
        if (removed) {
          EXPECT_EQ(removed->name, name);
        }
      } else {
        bool inserted = table.Insert(key, std::make_unique<Named>(Named{name, step}));
        EXPECT_EQ(inserted, expected.emplace(name, step).second) << name;
      }
      ASSERT_NO_FATAL_FAILURE(ExpectHolds(table, expected, names)) << "after step " << step;
    }
  }
}

TEST(NameTableTest, EraseOfAnotherObjectLeavesTheEntry) {
  Table table;
  NameKey key("files");
  table.Insert(key, std::make_unique<Named>(Named{"files", 1}));
  Named other{"files", 2};
  EXPECT_EQ(table.Erase(key, &other), nullptr);
  const Named* held = table.Find(key);
  ASSERT_NE(held, nullptr);
  EXPECT_NE(table.Erase(key, held), nullptr);
  EXPECT_EQ(table.Size(), 0u);
}

TEST(NameTableTest, PrefetchAndClearAreSafeOnAnyTable) {
  Table table;
  NameKey key("files");
  table.Prefetch(key);
  table.PrefetchObject(key);
  table.Insert(key, std::make_unique<Named>(Named{"files", 1}));
  table.Prefetch(key);
  table.PrefetchObject(key);
  table.PrefetchObject(NameKey("other"));
  table.Clear();
  EXPECT_EQ(table.Find(key), nullptr);
  EXPECT_TRUE(table.Insert(key, std::make_unique<Named>(Named{"files", 2})));
  EXPECT_EQ(table.Find(key)->value, 2);
}

}  // namespace
}  // namespace discovery::app_models
