// Query filters: the compact filter format that clients send with entity lists, and the records
// of the two endpoints that tell a client which columns it can filter and which values they hold.
//
// A client writes its conditions as a form-encoded query string whose keys are a column name plus
// an operator suffix and whose values are comma-separated lists, compresses the text with LZ-String
// into its URI-component encoding and sends it as the query parameter `q`:
//
//   status_eq=UP,DOWN&version_ne=1.0&create_date_ge=2024-03-05
//
// Parsing never looks at columns: which columns exist and how a condition applies to a record is
// the entity's business. An entity supplies a column table (columns.h) for the value lists.
//
//   // List endpoint: conditions from `q`, the time zone copied into each.
//   auto filters = query_filters::ParseFilters(q, timezone, query_filters::Encoding::kCompressed);
//   if (!filters) return rest->ResponseError(request, response, filters.error());  // 400
//   for (const query_filters::QueryFilter& f : *filters) {
//     // f.column, f.op (kOperatorEq ...), f.values (null / int64_t / text), f.timezone
//   }
//
//   // Value-list endpoint: `column` and the optional `text` of the request's query.
//   auto param = query_filters::ParseColumnParam(request.query);
//   if (!param) return rest->ResponseError(request, response, param.error());  // 400
//   auto values = kServiceColumns.DistinctValues(records, param->column, param->text);
//   // values: 404 "column not found", or the distinct values of that column (columns.h)
//
// Every error of this package is a ServiceError with its exact client-facing message, so a
// handler answers it as it is or after wrapping it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/errors/errors.h"

namespace tools::query_filters {

// Client-facing messages of the parser's failures (ServiceError "bad request", 400).
inline constexpr std::string_view kDecompressFailed = "ParseFilters DecompressFromEncoded failed";
inline constexpr std::string_view kParseQueryFailed = "ParseFilters ParseQuery failed";
inline constexpr std::string_view kColumnParamRequired = "column query param required";
inline constexpr std::string_view kTooManyValues =
    "ParseFilters SplitValues failed: a filter holds at most 10000 values";

// The most values that one condition may list. A few kilobytes of `q` can expand into hundreds
// of thousands of values; a bound keeps what one request makes a store test per record small.
inline constexpr size_t kMaxValuesPerFilter = 10'000;

// The operators' short forms, as QueryFilter::op holds them.
inline constexpr std::string_view kOperatorEq = "eq";
inline constexpr std::string_view kOperatorNe = "ne";
inline constexpr std::string_view kOperatorGe = "ge";
inline constexpr std::string_view kOperatorLe = "le";
inline constexpr std::string_view kOperatorAny = "any";
inline constexpr std::string_view kOperatorLike = "like";

struct Operator {
  std::string_view name;    // short form
  std::string_view suffix;  // how a key ends to use it
  std::string_view sql;     // the SQL operator it stands for, for stores that build SQL
};

// No suffix is the end of another, so a key matches at most one operator.
inline constexpr std::array<Operator, 6> kOperators = {{
    {kOperatorEq, "_eq", "IN"},
    {kOperatorNe, "_ne", "NOT IN"},
    {kOperatorGe, "_ge", ">="},
    {kOperatorLe, "_le", "<="},
    {kOperatorAny, "_any", "&&"},
    {kOperatorLike, "_like", "LIKE"},
}};

// One value of a condition: null (the text "null"), a whole number that fits in 64 bits, or any
// other text.
using Value = std::variant<std::nullptr_t, int64_t, std::string>;

// One condition. Conditions of one request combine with AND; the values of one condition combine
// as its operator says.
struct QueryFilter {
  std::string column;  // as the client wrote it, before the operator suffix
  std::string op;      // short form: one of kOperators' names
  std::vector<Value> values;
  std::string timezone;  // the request's `timezone` parameter, empty when absent

  bool operator==(const QueryFilter&) const = default;
};

enum class Encoding {
  kPlain,       // `q` is the query string itself
  kCompressed,  // `q` is LZ-String in its URI-component encoding (what the list endpoint takes)
};

// Parses `q` into its conditions, in the order in which their keys first appear. An empty `q`
// gives none. Keys without a known operator suffix, or with nothing before it, are skipped; a key
// given twice counts once, with its first value.
//
// Fails with ServiceError "bad request" and the message kDecompressFailed when `q` does not
// decompress, kParseQueryFailed when the text is not a query string (a ";" in a pair, a
// malformed percent escape), and kTooManyValues when a condition lists more than
// kMaxValuesPerFilter values.
Result<std::vector<QueryFilter>> ParseFilters(std::string_view q, std::string_view timezone,
                                              Encoding encoding);

// The value-list endpoint's parameters.
struct ColumnParam {
  std::string column;
  std::optional<std::string> text;  // search text; absent when the parameter is absent or empty
};

// Reads `column` and `text` from a raw URL query (without "?"), first value of each; pairs that
// do not decode are ignored. Fails with ServiceError "bad request" kColumnParamRequired when
// `column` is absent or empty.
Result<ColumnParam> ParseColumnParam(std::string_view raw_query);

}  // namespace tools::query_filters
