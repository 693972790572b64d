// What a client learns about an entity's filters: the filterable columns with the kind of control
// each suits (QueryFilterColumnInfo), and the distinct values that a column holds
// (QueryFilterValueInfo), read through the entity's column table.
//
// An entity describes its fields once, as a fixed table from JSON name to kind and accessor:
//
//   const query_filters::Columns<Service> kServiceColumns({
//       {"id", ColumnKind::kFixed, [](const Service& s) { return Json(s.id); }},
//       {"create_date", ColumnKind::kFixed,
//        [](const Service& s) { return Json(Rfc3339(s.create_date)); }},
//       {"version", ColumnKind::kText, [](const Service& s) { return Json(s.version); }},
//       ...
//   });
//
//   auto values = kServiceColumns.DistinctValues(records, "version", "1.");
//   if (!values) return Fail(errors::Wrap(values.error(), "... distinctColumnValues failed"));
//   // *values: [{"key": "1.2", "value": "1.2"}, ...]; its size is the answer's total
//
// and lists the columns that its endpoint offers as a QueryFilterInfo, for example
// {"", {{"type", kColumnTypeList}, {"status", kColumnTypeRange}}}.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/errors/errors.h"

namespace tools::query_filters {

using Json = nlohmann::ordered_json;

// Client-facing message when a column names no field (ServiceError "not found", 404).
inline constexpr std::string_view kColumnNotFound = "column not found";

// The ServiceError for a column that names no field of the entity.
Error ColumnNotFoundError();

// How a client's filter control presents a column: a range of values or a list to pick from.
using ColumnQueryFilterType = std::string;
inline constexpr std::string_view kColumnTypeRange = "range";
inline constexpr std::string_view kColumnTypeList = "list";

struct QueryFilterColumnInfo {
  std::string name;
  ColumnQueryFilterType type;

  bool operator==(const QueryFilterColumnInfo&) const = default;
};
// {"name": ..., "type": ...}
void to_json(Json& json, const QueryFilterColumnInfo& info);

// The filterable columns of one entity type.
struct QueryFilterInfo {
  std::string table_name;
  std::vector<QueryFilterColumnInfo> filtered_columns;
};

// One value of a column, as a choice for the client: what to send (key) and what to show (value).
struct QueryFilterValueInfo {
  Json key;
  Json value;

  bool operator==(const QueryFilterValueInfo&) const = default;
};
// {"key": ..., "value": ...}
void to_json(Json& json, const QueryFilterValueInfo& info);

enum class ColumnKind {
  kText,   // free text: a search text keeps the values that contain it
  kFixed,  // identifiers, instants, enumerations: a search text does not narrow them
};

template <typename Record>
struct Column {
  std::string_view name;  // the field's JSON name
  ColumnKind kind;
  Json (*read)(const Record&);  // the field's JSON form; a kText column gives a JSON string
};

// Keeps the first of equal values (same JSON kind and value), in the order they are added.
class DistinctValueList {
 public:
  DistinctValueList(ColumnKind kind, std::optional<std::string> search_text);
  void Add(Json value);
  std::vector<QueryFilterValueInfo> Take() && { return std::move(values_); }

 private:
  ColumnKind kind_;
  std::optional<std::string> search_text_;
  std::unordered_set<Json> seen_;
  std::vector<QueryFilterValueInfo> values_;
};

// An entity's column table, fixed when it is built.
template <typename Record>
class Columns {
 public:
  explicit Columns(std::vector<Column<Record>> columns) : columns_(std::move(columns)) {}

  // The column of that JSON name (exact, case-sensitive); null when there is none.
  const Column<Record>* Find(std::string_view name) const {
    for (const auto& column : columns_) {
      if (column.name == name) return &column;
    }
    return nullptr;
  }

  // The distinct values of `column` over `records`, each once, in the order of first appearance.
  // With a search text, a kText column keeps only the values that contain it (case-sensitive);
  // other columns keep all. The column is looked up only when there is a record to read: no
  // records give an empty list whatever the column, otherwise an unknown column fails with
  // ColumnNotFoundError().
  Result<std::vector<QueryFilterValueInfo>> DistinctValues(
      std::span<const Record> records, std::string_view column,
      const std::optional<std::string>& search_text) const {
    if (records.empty()) return {};
    const Column<Record>* found = Find(column);
    if (found == nullptr) return Fail(ColumnNotFoundError());
    DistinctValueList list(found->kind, search_text);
    for (const Record& record : records) list.Add(found->read(record));
    return std::move(list).Take();
  }

 private:
  std::vector<Column<Record>> columns_;
};

}  // namespace tools::query_filters
