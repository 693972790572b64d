/*
 * Checks the in-memory module store and its replica form through their public interfaces. The
 * fixture tests write through an upsert helper and a counting clock, then read back by name, by
 * identifier and by list, so that a change missed in one index shows as a disagreement with the
 * others. The list tests choose parameters that take the name index, the bounded heap and the full
 * sort. The feed tests compare the published changes, as text, with the writes that caused them,
 * and the last test runs upserts from several threads.
 */
#include "src/repository/in_memory_storage.h"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>
#include <thread>

namespace discovery::repository {
namespace {

using app_models::ListParams;
using app_models::Service;
using app_models::ServiceNotExist;
using app_models::Time;
using app_models::UserContext;

// A store whose clock advances one second on every reading.
class StoreTest : public ::testing::Test {
 protected:
  // The clock lambda captures the fixture and is called on writes, so the dates are exact and
  // strictly growing. An upsert reads it twice, creation date first: the first record gets seconds
  // 1 and 2, the second 3 and 4.
  StoreTest()
      : store_(NewInMemoryServicesStorage(
            {.now = [this] { return Time{} + std::chrono::seconds(++ticks_); }})) {}

  // Returns the record as stored. Identifier and dates are left out here because Upsert overwrites
  // them; tests take the assigned values from the result.
  Service Put(std::string name, std::string type = "core", std::string status = "UP",
              std::string front = "") {
    return store_->Upsert(ctx_, Service{.front_url = std::move(front),
                                        .name = std::move(name),
                                        .type = std::move(type),
                                        .status = std::move(status)});
  }

  // Keeps the order of its input, so a comparison of the result also checks the ordering of a
  // list.
  static std::vector<std::string> Names(const std::vector<Service>& services) {
    std::vector<std::string> names;
    for (const auto& s : services) names.push_back(s.name);
    return names;
  }

  UserContext ctx_{tools::context::Background()};
  // Number of clock readings so far. ChangeStatusByName takes one when it finds its record;
  // ChangeStatus takes none.
  int ticks_ = 0;
  std::unique_ptr<services_storage::Interface> store_;
};

TEST_F(StoreTest, EveryUpsertGetsTheNextIdentifierAndDeleteAllStartsAgain) {
  EXPECT_EQ(Put("a").id, 1u);
  EXPECT_EQ(Put("b").id, 2u);
  EXPECT_EQ(Put("c").id, 3u);
  // Replacing a record draws a new number too: "a" goes from 1 to 4, and 1 must then lead to no
  // name.
  Service again = Put("a");
  EXPECT_EQ(again.id, 4u);
  EXPECT_EQ(Put("d").id, 5u);
  EXPECT_EQ(store_->GetByName(ctx_, "a")->id, 4u);
  EXPECT_EQ(store_->GetNameById(ctx_, 4), "a");
  EXPECT_FALSE(store_->GetNameById(ctx_, 1).has_value());

  store_->DeleteAll(ctx_);
  EXPECT_TRUE(store_->GetAll(ctx_).empty());
  EXPECT_EQ(Put("x").id, 1u);
  // A name ordering with a limit and no selection is answered from the name index, with the total
  // taken from its size. A name left behind by DeleteAll would make the total 2.
  auto page = store_->List(ctx_, {.limit = 10, .order_by = "name", .order_direction = "ASC"});
  ASSERT_TRUE(page);
  EXPECT_EQ(Names(page->services), std::vector<std::string>{"x"});
  EXPECT_EQ(page->total, 1);
}

TEST_F(StoreTest, DeleteIfStatusRemovesTheRecordFromEveryIndexAndNumbersGoOn) {
  Put("a");
  // Second upsert, so its identifier is 2; the identifier 42 used below belongs to no record.
  Service b = Put("b", "core", "DOWN");
  Put("c");
  EXPECT_FALSE(store_->DeleteIfStatus(ctx_, b.id, "UP"));  // another status: kept
  EXPECT_FALSE(store_->DeleteIfStatus(ctx_, 42, "DOWN"));
  ASSERT_TRUE(store_->GetByName(ctx_, "b"));

  ASSERT_TRUE(store_->DeleteIfStatus(ctx_, b.id, "DOWN"));
  EXPECT_FALSE(store_->DeleteIfStatus(ctx_, b.id, "DOWN"));
  EXPECT_FALSE(store_->GetByName(ctx_, "b"));
  EXPECT_FALSE(store_->GetNameById(ctx_, b.id));
  // GetAll walks the shards, whose order is not the name order, so just the count is compared.
  EXPECT_EQ(Names(store_->GetAll(ctx_)).size(), 2u);
  // Both directions read the name index, which must have lost "b" together with the table and the
  // identifier index.
  for (std::string direction : {"ASC", "DESC"}) {
    auto page = store_->List(ctx_, {.limit = 10, .order_by = "name", .order_direction = direction});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->total, 2);
    EXPECT_EQ(Names(page->services), (direction == "ASC" ? std::vector<std::string>{"a", "c"}
                                                         : std::vector<std::string>{"c", "a"}));
  }
  // The name comes back as a new record, with a number no record has had.
  EXPECT_EQ(Put("b").id, 4u);
  EXPECT_EQ(Names(store_->List(ctx_, {.limit = 10, .order_by = "name", .order_direction = "ASC"})
                      ->services),
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(StoreTest, UpsertReplacesTheWholeRecordAndSetsFreshDates) {
  Service first = Put("a", "core", "DOWN");
  // The identifier 99 given here is ignored: the counter decides, and this second upsert gets 2.
  Service second =
      store_->Upsert(ctx_, Service{.id = 99, .name = "a", .type = "core", .status = "UP"});
  EXPECT_EQ(second.id, 2u);
  EXPECT_EQ(second.status, "UP");
  // The first upsert read the clock at 1 and 2, this one at 3 and 4. The creation date thus moves
  // from 1 to 3: a replacement does not keep the old one.
  EXPECT_GT(second.create_date, first.create_date);
  EXPECT_GT(second.update_date, second.create_date);
  EXPECT_EQ(*store_->GetByName(ctx_, "a"), second);
}

TEST_F(StoreTest, MissingRecordsAnswerTheSharedNotExistValue) {
  Put("a");
  auto by_name = store_->GetByName(ctx_, "zz");
  ASSERT_FALSE(by_name.has_value());
  EXPECT_TRUE(tools::errors::Is(by_name.error(), ServiceNotExist()));
  auto name_by_id = store_->GetNameById(ctx_, 42);
  ASSERT_FALSE(name_by_id.has_value());
  EXPECT_TRUE(tools::errors::Is(name_by_id.error(), ServiceNotExist()));
  // Both calls run while the list is built, before the first pass of the loop, and neither may
  // create a record for the name or identifier it misses.
  for (auto result :
       {store_->ChangeStatusByName(ctx_, "zz", "DOWN"), store_->ChangeStatus(ctx_, 42, "DOWN")}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(tools::errors::Is(result.error(), ServiceNotExist()));
  }
}

TEST_F(StoreTest, StatusChangesKeepIdentityAndOnlyTheByNameFormTouchesUpdateDate) {
  Service a = Put("a");
  ASSERT_TRUE(store_->ChangeStatus(ctx_, a.id, "DOWN"));
  Service by_id = *store_->GetByName(ctx_, "a");
  EXPECT_EQ(by_id.status, "DOWN");
  // Changing the status by identifier reads no clock, so the date stays at second 2. The change by
  // name below takes the next reading, 3.
  EXPECT_EQ(by_id.update_date, a.update_date);
  EXPECT_EQ(by_id.id, a.id);
  ASSERT_TRUE(store_->ChangeStatusByName(ctx_, "a", "UNKNOWN"));
  Service by_name = *store_->GetByName(ctx_, "a");
  EXPECT_EQ(by_name.status, "UNKNOWN");
  EXPECT_GT(by_name.update_date, a.update_date);
  EXPECT_EQ(by_name.create_date, a.create_date);
  EXPECT_EQ(by_name.id, a.id);
  EXPECT_EQ(by_name.name, "a");
}

TEST_F(StoreTest, ListSelectsBeforePagingAndCountsTheSelection) {
  Put("a", "core", "UP");
  Put("b", "core", "DOWN");
  Put("c", "plugin_sql", "UP", "http://f");
  Put("d", "core", "UP", "http://f");
  Put("e", "core", "UP");

  struct Case {
    ListParams params;
    std::vector<std::string> names;
    // Size of the selection before offset and limit: the second case returns two names out of a
    // total of 3.
    int64_t total;
  };
  // Without a limit the selection is sorted whole; a limit with a type or status filter, or with a
  // key other than name, uses the heap; a limit on all records by name uses the name index. Offset
  // 3 with limit 30 descending skips e, d, c and is cut at the fifth record, leaving b, a. The
  // order key ignores case, so "NAME" works, while a type must match exactly, so "CORE" selects
  // nothing.
  const Case cases[] = {
      {{.order_by = "name", .order_direction = "ASC", .type = {"core"}, .status = {"UP"}},
       {"a", "d", "e"},
       3},
      {{.limit = 2,
        .order_by = "name",
        .order_direction = "ASC",
        .type = {"core"},
        .status = {"UP"}},
       {"a", "d"},
       3},
      {{.order_by = "NAME", .order_direction = "DESC"}, {"e", "d", "c", "b", "a"}, 5},
      {{.offset = 2, .limit = 2, .order_by = "name", .order_direction = "ASC"}, {"c", "d"}, 5},
      {{.offset = 1, .limit = 2, .order_by = "name", .order_direction = "DESC"}, {"d", "c"}, 5},
      {{.offset = 3, .limit = 30, .order_by = "name", .order_direction = "DESC"}, {"b", "a"}, 5},
      {{.offset = 4, .limit = 30, .order_by = "id", .order_direction = "DESC"}, {"a"}, 5},
      {{.offset = 5, .limit = 2, .order_by = "name", .order_direction = "ASC"}, {}, 5},
      {{.offset = 9, .order_by = "name", .order_direction = "ASC"}, {}, 5},
      {{.order_by = "name", .order_direction = "ASC", .has_front_url = true}, {"c", "d"}, 2},
      {{.order_by = "name", .order_direction = "ASC", .has_front_url = false}, {"a", "b", "e"}, 3},
      {{.order_by = "status", .order_direction = "ASC", .type = {"core"}, .status = {"DOWN"}},
       {"b"},
       1},
      {{.type = {"CORE"}}, {}, 0},
  };
  for (const auto& c : cases) {
    auto result = store_->List(ctx_, c.params).value();
    EXPECT_EQ(Names(result.services), c.names) << c.params.order_by << " " << c.params.offset;
    EXPECT_EQ(result.total, c.total);
  }
}

TEST_F(StoreTest, ListOrdersByEveryKey) {
  // Upserted before "a", so it has the lower identifier and the earlier dates and comes first
  // under those three keys.
  Service b = store_->Upsert(ctx_, {.version = "10",
                                    .display_name = "Zed",
                                    .front_url = "b",
                                    .back_url = "a",
                                    .name = "b",
                                    .type = "x",
                                    .status = "UP"});
  Service a = store_->Upsert(ctx_, {.version = "9",
                                    .display_name = "alpha",
                                    .front_url = "a",
                                    .back_url = "b",
                                    .name = "a",
                                    .type = "y",
                                    .status = "DOWN"});
  // Text keys compare byte by byte, not as numbers or words: "10" comes before "9", and "Zed"
  // before "alpha" because capitals have lower codes.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"id", {"b", "a"}},       {"create_date", {"b", "a"}},  {"update_date", {"b", "a"}},
      {"version", {"b", "a"}},  {"display_name", {"b", "a"}}, {"front_url", {"a", "b"}},
      {"back_url", {"b", "a"}}, {"name", {"a", "b"}},         {"type", {"b", "a"}},
      {"status", {"a", "b"}},
  };
  for (const auto& [key, ascending] : cases) {
    auto asc = store_->List(ctx_, {.order_by = key, .order_direction = "ASC"}).value();
    EXPECT_EQ(Names(asc.services), ascending) << key;
    // The two records differ in every key, so there are no ties and descending must be the exact
    // reverse.
    auto desc = store_->List(ctx_, {.order_by = key, .order_direction = "DESC"}).value();
    EXPECT_EQ(Names(desc.services), (std::vector<std::string>{ascending[1], ascending[0]})) << key;
  }
}

TEST_F(StoreTest, ListWithAnInvalidOrderingFailsWithoutAborting) {
  Put("a");
  // The direction is checked before the key and must be in capitals. The key is lowered first,
  // which is why "Bogus" is reported as "bogus"; an empty key is an error once a direction is
  // given.
  const std::pair<ListParams, const char*> cases[] = {
      {{.order_direction = "ASC"}, "not valid order by - \"\""},
      {{.order_by = "Bogus", .order_direction = "DESC"}, "not valid order by - \"bogus\""},
      {{.order_by = "name", .order_direction = "asc"}, "not valid order direction - \"asc\""},
  };
  for (const auto& [params, text] : cases) {
    auto result = store_->List(ctx_, params);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().Text(), text);
  }
  // Without a direction the key is not looked at.
  EXPECT_EQ(store_->List(ctx_, {.order_by = "bogus"}).value().total, 1);
}

TEST_F(StoreTest, FilterAppliesBeforePagingAndItsErrorEndsTheList) {
  for (const char* name : {"a1", "b1", "a2", "b2", "a3"}) Put(name);
  auto starts_with_a = [](const Service& s) -> tools::Result<bool> { return s.name[0] == 'a'; };
  // The filter keeps a1, a2 and a3, hence the total of 3. The heap holds the first offset + limit
  // = 2 of them, a1 and a2, and dropping the offset of 1 leaves a2. Paging before filtering would
  // give a different page.
  auto page = store_->List(ctx_, {.offset = 1,
                                  .limit = 1,
                                  .order_by = "name",
                                  .order_direction = "ASC",
                                  .filter = starts_with_a});
  ASSERT_TRUE(page);
  EXPECT_EQ(Names(page->services), std::vector<std::string>{"a2"});
  EXPECT_EQ(page->total, 3);

  // Fails on the first record it sees; the list must then return that error and not a partial
  // page.
  auto failing = [](const Service&) -> tools::Result<bool> {
    return tools::Fail(tools::errors::New("column not found"));
  };
  auto failed = store_->List(ctx_, {.filter = failing});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "column not found");
}

TEST(Replica, PutKeepsTheGivenRecordAndRemoveLeavesNoTraceInAnyIndex) {
  auto copy = NewInMemoryReplica();
  UserContext ctx{tools::context::Background()};
  Time made = Time{} + std::chrono::hours(1);
  // Put takes identifier and dates as given, so these numbers need not be consecutive, but the
  // caller must keep them distinct between names.
  copy->Put({.id = 1025, .create_date = made, .update_date = made, .name = "b", .status = "UP"});
  copy->Put({.id = 2049, .create_date = made, .update_date = made, .name = "a", .status = "DOWN"});
  // A later version of "b" under a new identifier replaces the first everywhere.
  copy->Put(
      {.id = 3073, .create_date = made, .update_date = made, .name = "b", .status = "UNKNOWN"});
  auto b = copy->GetByName(ctx, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, 3073u);
  EXPECT_EQ(b->status, "UNKNOWN");
  EXPECT_EQ(b->create_date, made);
  // The replacement must drop the old identifier, or it would still lead to the record now
  // numbered 3073.
  EXPECT_FALSE(copy->GetNameById(ctx, 1025).has_value());
  EXPECT_EQ(copy->GetNameById(ctx, 3073), "b");

  EXPECT_TRUE(copy->Remove("a"));
  EXPECT_FALSE(copy->Remove("a"));
  EXPECT_FALSE(copy->GetNameById(ctx, 2049).has_value());
  // Served from the name index, so it would show a name that Remove had left there.
  auto page = copy->List(ctx, {.limit = 10, .order_by = "name", .order_direction = "ASC"});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->services.size(), 1u);
  EXPECT_EQ(page->services[0].name, "b");
  EXPECT_EQ(page->total, 1);
}

// What the store told its feed, as "kind name status removed" lines.
std::vector<std::string> Told(const watch::ChangeFeed& feed, uint64_t after) {
  std::vector<std::string> told;
  // Held by value, so that the changes outlive the temporary result they come from while the loop
  // refers to them.
  std::vector<watch::Change> changes = feed.Since(after).value();
  for (const watch::Change& c : changes) {
    // Indexed by the numeric value of the kind, so the order here must match that of the
    // ChangeKind enumerators.
    const char* kinds[] = {"register", "status", "deregister"};
    told.push_back(fmt::format("{} {} {}{}{}", kinds[static_cast<int>(c.kind)], c.record.name,
                               c.record.status, c.removed ? " removed" : "",
                               c.previous ? " was " + c.previous->status : ""));
  }
  return told;
}

TEST(Store, TellsItsFeedOfEveryChangeAndOfNoBeatThatLeavesTheStatus) {
  watch::ChangeFeed feed;
  auto store = NewInMemoryServicesStorage({.feed = &feed});
  UserContext ctx{tools::context::Background()};
  uint64_t start = feed.Index();
  Service a = store->Upsert(ctx, {.name = "a", .status = "UP"});
  ASSERT_TRUE(store->ChangeStatusByName(ctx, "a", "UP"));  // a beat: no change
  ASSERT_TRUE(store->ChangeStatus(ctx, a.id, "UP"));
  // Taken after two writes that repeat the status UP. The first change after the start must carry
  // this same index, which shows that neither write published anything.
  uint64_t quiet = feed.Index();
  ASSERT_TRUE(store->ChangeStatusByName(ctx, "a", "UNKNOWN"));
  ASSERT_TRUE(store->ChangeStatusByName(ctx, "a", "UP"));
  // An upsert is told as a registration even when the status is the same, with the replaced record
  // as the previous one.
  Service again = store->Upsert(ctx, {.name = "a", .status = "UP"});
  // Going DOWN is told as a deregistration while the record is still stored; the deletion after it
  // is told as a second one, marked removed.
  ASSERT_TRUE(store->ChangeStatus(ctx, again.id, "DOWN"));
  ASSERT_TRUE(store->DeleteIfStatus(ctx, again.id, "DOWN"));
  EXPECT_EQ(Told(feed, start),
            (std::vector<std::string>{"register a UP", "status a UNKNOWN was UP",
                                      "status a UP was UNKNOWN", "register a UP was UP",
                                      "deregister a DOWN was UP",
                                      "deregister a DOWN removed was DOWN"}));
  EXPECT_EQ(feed.Since(start)->front().index, quiet);

  store->DeleteAll(ctx);
  // DeleteAll resets the feed instead of publishing a removal per record, so a reader at an old
  // index gets an error and not an incomplete history.
  EXPECT_FALSE(feed.Since(start).has_value()) << "an emptied store lists again";
}

TEST(Replica, TellsItsFeedOfPutsAndRemovesAtTheGivenIndexOnly) {
  watch::ChangeFeed feed({.numbered_elsewhere = true});
  auto copy = NewInMemoryReplica(&feed);
  UserContext ctx{tools::context::Background()};
  copy->Upsert(ctx, {.name = "self", .status = "UP"});  // the instance's own record
  // Upsert on a replica publishes nothing, so the index has not moved.
  EXPECT_EQ(feed.Index(), 0u);
  Time made = Time{} + std::chrono::hours(1);
  Service b{.id = 7, .create_date = made, .update_date = made, .name = "b", .status = "UP"};
  copy->SetChangeIndex(11);
  copy->Put(b);
  b.update_date += std::chrono::seconds(5);
  copy->SetChangeIndex(12);
  // Index 12 is set but stays unused: Put compares the records with their update dates made equal
  // and returns before publishing, so the feed remains at 11.
  copy->Put(b);  // the same record apart from its update date: no change
  EXPECT_EQ(feed.Index(), 11u);
  b.status = "UNKNOWN";
  copy->SetChangeIndex(13);
  // Same identifier with another status, so this is told as a status change and not as a new
  // registration.
  copy->Put(b);
  copy->SetChangeIndex(14);
  EXPECT_TRUE(copy->Remove("b"));
  EXPECT_EQ(feed.Index(), 14u);
  EXPECT_EQ(Told(feed, 0), (std::vector<std::string>{"register b UP", "status b UNKNOWN was UP",
                                                     "deregister b UNKNOWN removed was UNKNOWN"}));
}

TEST(Store, ConcurrentUpsertsNeverShareAnIdentifier) {
  auto store = NewInMemoryServicesStorage();
  UserContext ctx{tools::context::Background()};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Each thread writes its 50 names ten times over, so most upserts replace a record and the
      // identifier index is both added to and erased from under contention.
      for (int i = 0; i < 500; ++i) {
        store->Upsert(ctx, Service{.name = std::to_string(t) + "-" + std::to_string(i % 50)});
      }
    });
  }
  for (auto& w : writers) w.join();
  std::set<uint64_t> ids;
  for (const auto& s : store->GetAll(ctx)) ids.insert(s.id);
  // 4 threads with 50 names each leave 200 records; a shared identifier would make the set
  // smaller.
  EXPECT_EQ(ids.size(), 200u);
  // 4 times 500 upserts draw the numbers 1 to 2000 without gaps. The record numbered 2000 is the
  // last one written, so nothing can have replaced it.
  EXPECT_EQ(*ids.rbegin(), 2000u);
}

}  // namespace
}  // namespace discovery::repository
