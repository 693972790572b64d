/*
 * Runs a small column table over fixed records and checks which distinct values come back, in
 * which order and under which search text. A failed lookup is checked down to the fields of its
 * ServiceError. The last test compares serialized column and value infos with exact JSON text.
 */
#include "tools/query_filters/columns.h"

#include <gtest/gtest.h>

#include "tools/rest/server_errors/server_errors.h"

namespace tools::query_filters {
namespace {

struct Module {
  uint64_t id;
  std::string version;
  std::string type;
};

// Column::read is a plain function pointer, so these lambdas must not capture anything.
const Columns<Module> kModuleColumns({
    {"id", ColumnKind::kFixed, [](const Module& m) { return Json(m.id); }},
    {"version", ColumnKind::kText, [](const Module& m) { return Json(m.version); }},
    {"type", ColumnKind::kFixed, [](const Module& m) { return Json(m.type); }},
});

// Repeats are deliberate: id 3 and version "1.2" each occur twice, and first appearance gives ids
// 3, 1, 2, which differs from sorted order.
const std::vector<Module> kModules = {
    {3, "1.2", "core"},
    {1, "2.0", "infrastructure"},
    {3, "1.10", "core"},
    {2, "1.2", "core"},
};

std::vector<Json> Keys(const std::vector<QueryFilterValueInfo>& values) {
  std::vector<Json> keys;
  for (const auto& v : values) {
    EXPECT_EQ(v.key, v.value);
    keys.push_back(v.key);
  }
  return keys;
}

TEST(DistinctValues, ListsEachValueOnceInTheOrderOfFirstAppearance) {
  struct Case {
    std::string_view column;
    // With "1.", the version "2.0" drops out while "1.2" and "1.10" stay; "9" matches no id, yet
    // all ids stay because that column is kFixed.
    std::optional<std::string> text;
    std::vector<Json> keys;
  } cases[] = {
      {"id", std::nullopt, {3, 1, 2}},
      {"version", std::nullopt, {"1.2", "2.0", "1.10"}},
      // A search text narrows free-text columns only, by case-sensitive substring.
      {"version", "1.", {"1.2", "1.10"}},
      {"version", "x", {}},
      {"type", "x", {"core", "infrastructure"}},
      {"id", "9", {3, 1, 2}},
  };
  for (const auto& c : cases) {
    auto values = kModuleColumns.DistinctValues(kModules, c.column, c.text);
    // Stops the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(values) << c.column;
    EXPECT_EQ(Keys(*values), c.keys) << c.column << " " << c.text.value_or("-");
  }
}

TEST(DistinctValues, UnknownColumnIsNotFoundOnlyWhenThereIsARecordToRead) {
  // Column names are exact: no other letter case, no field without a JSON name.
  for (std::string_view column : {"ID", "heartbeat_interval", ""}) {
    auto values = kModuleColumns.DistinctValues(kModules, column, std::nullopt);
    ASSERT_FALSE(values) << column;
    const auto* err = errors::As<server_errors::ServiceError>(values.error());
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->type, "not found");
    EXPECT_EQ(err->title, "Not found");
    EXPECT_EQ(err->message, "column not found");
    EXPECT_EQ(err->http_code, 404);
    EXPECT_FALSE(err->source_error);
  }
  // "ID" failed above with records present, so success here shows that an empty span returns
  // before the column lookup.
  auto none = kModuleColumns.DistinctValues({}, "ID", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ColumnInfo, WritesItsJsonKeysInOrder) {
  Json columns = std::vector<QueryFilterColumnInfo>{{"type", std::string(kColumnTypeList)},
                                                    {"status", std::string(kColumnTypeRange)}};
  EXPECT_EQ(columns.dump(), R"([{"name":"type","type":"list"},{"name":"status","type":"range"}])");
  // A number stays unquoted and a string quoted, so keys keep their JSON type.
  Json values = std::vector<QueryFilterValueInfo>{{Json(7), Json(7)}, {Json("UP"), Json("UP")}};
  EXPECT_EQ(values.dump(), R"([{"key":7,"value":7},{"key":"UP","value":"UP"}])");
}

}  // namespace
}  // namespace tools::query_filters
