/*
 * Turns the text a client sends into filter records, and reads the parameters of the value-list
 * endpoint. ParseFilters decompresses the text if told to, hands it to the query parser and walks
 * the pairs in order: FindOperator picks the operator from the end of the key, SplitValues cuts
 * the value at commas and ConvertValue gives each piece its type. A failure ends the call with a
 * bad-request error and drops what was collected so far. No state is kept between calls.
 */
#include "tools/query_filters/query_filters.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "tools/query_filters/lz_string.h"
#include "tools/rest/rest_service/url_query.h"
#include "tools/rest/server_errors/server_errors.h"

namespace tools::query_filters {
namespace {

constexpr std::string_view kNull = "null";
constexpr std::string_view kColumnParam = "column";
constexpr std::string_view kTextParam = "text";

Error BadRequest(std::string_view message) {
  return server_errors::NewServiceError(server_errors::kBadRequest, std::string(message));
}

// The operator whose suffix ends `key` with a non-empty column before it; null when none does.
const Operator* FindOperator(std::string_view key) {
  for (const Operator& op : kOperators) {
    if (key.size() > op.suffix.size() && key.ends_with(op.suffix)) return &op;
  }
  return nullptr;
}

// "null", a decimal whole number with an optional sign that fits in 64 bits, or the text itself.
Value ConvertValue(std::string_view piece) {
  if (piece == kNull) return nullptr;
  std::string_view digits = piece;
  // Just one sign is dropped: "+-5" leaves "-5", whose "-" fails the digit test, so the piece
  // stays text.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool whole = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                              [](char c) { return c >= '0' && c <= '9'; });
  if (whole) {
    // from_chars takes a "-" but not a "+".
    std::string_view number = piece.front() == '+' ? digits : piece;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A number out of range sets `ec` and falls through to the text form, so 9223372036854775808
    // keeps all its digits.
    if (ec == std::errc() && end == number.data() + number.size()) return value;
  }
  return std::string(piece);
}

// Every comma separates two values, so empty pieces stay: "a,,b" holds three values and "" one.
std::vector<Value> SplitValues(std::string_view value) {
  std::vector<Value> values;
  while (true) {
    size_t comma = value.find(',');
    // With no comma left, npos as the length takes the whole rest, so the last piece is pushed
    // even when it is empty.
    values.push_back(ConvertValue(value.substr(0, comma)));
    if (comma == std::string_view::npos) return values;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

Result<std::vector<QueryFilter>> ParseFilters(std::string_view q, std::string_view timezone,
                                              Encoding encoding) {
  std::vector<QueryFilter> filters;
  if (q.empty()) return filters;

  std::string text;
  if (encoding == Encoding::kCompressed) {
    auto decompressed = DecompressFromEncodedURIComponent(q);
    if (!decompressed) return Fail(BadRequest(kDecompressFailed));
    text = std::move(*decompressed);
  } else {
    text = q;
  }

  rest_service::ParsedQuery parsed = rest_service::ParseQuery(text);
  if (parsed.error) return Fail(BadRequest(kParseQueryFailed));

  std::unordered_set<std::string_view> seen;
  for (const auto& [key, value] : parsed.values) {
    // Runs before the count of commas below, so an overlong repeat of a key cannot fail the
    // request.
    if (!seen.insert(key).second) continue;  // only a key's first value counts
    const Operator* op = FindOperator(key);
    if (op == nullptr) continue;
    // n commas make n + 1 values: 9,999 commas pass, 10,000 fail. Counting first avoids building
    // an oversized list.
    if (size_t(std::count(value.begin(), value.end(), ',')) >= kMaxValuesPerFilter) {
      return Fail(BadRequest(kTooManyValues));
    }
    filters.push_back({
        .column = key.substr(0, key.size() - op->suffix.size()),
        .op = std::string(op->name),
        .values = SplitValues(value),
        .timezone = std::string(timezone),
    });
  }
  return filters;
}

Result<ColumnParam> ParseColumnParam(std::string_view raw_query) {
  // `parsed.error` is not consulted here, unlike in ParseFilters: a broken pair matters only if it
  // leaves `column` empty.
  rest_service::ParsedQuery parsed = rest_service::ParseQuery(raw_query);
  auto first = [&](std::string_view key) -> std::string {
    auto values = parsed.Values(key);
    return values.empty() ? std::string() : std::move(values.front());
  };
  ColumnParam param{.column = first(kColumnParam)};
  if (param.column.empty()) return Fail(BadRequest(kColumnParamRequired));
  if (std::string text = first(kTextParam); !text.empty()) param.text = std::move(text);
  return param;
}

}  // namespace tools::query_filters
