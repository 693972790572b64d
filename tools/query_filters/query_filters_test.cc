/*
 * Checks ParseFilters and ParseColumnParam through tables of inputs, each with the exact records
 * or the exact error expected. Filter builds the expected records, which are compared as whole
 * QueryFilter values, and ExpectBadRequest compares the fields of a refusal one by one. Most
 * parsing rules are tested with plain text; compressed input appears where decompression itself,
 * or an error behind it, is the point.
 */
#include "tools/query_filters/query_filters.h"

#include <gtest/gtest.h>

#include "tools/rest/server_errors/server_errors.h"

namespace tools::query_filters {
namespace {

using namespace std::string_literals;

// ASSERT_NE returns from this function only, so a wrong error type stops the checks before the
// null pointer is read, while the calling test goes on.
void ExpectBadRequest(const Error& err, std::string_view message) {
  const auto* service_error = errors::As<server_errors::ServiceError>(err);
  ASSERT_NE(service_error, nullptr) << err.Text();
  EXPECT_EQ(service_error->type, "bad request");
  EXPECT_EQ(service_error->title, "Bad request");
  EXPECT_EQ(service_error->message, message);
  EXPECT_EQ(service_error->http_code, 400);
  EXPECT_FALSE(service_error->source_error);
}

// Leaves the timezone empty, which equals the "" that the table test passes to ParseFilters. A
// test with another zone has to set it on the result, or the comparison fails.
QueryFilter Filter(std::string column, std::string_view op, std::vector<Value> values) {
  return {.column = std::move(column), .op = std::string(op), .values = std::move(values)};
}

TEST(ParseFilters, ReadsConditionsFromTheQueryText) {
  // The ends of the 64-bit range. The table also holds the numbers one step outside them, which
  // have to come back as text.
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string_view text;
    std::vector<QueryFilter> filters;
  } cases[] = {
      {"", {}},
      {"status_eq=UP,DOWN&version_ne=1.0",
       {Filter("status", kOperatorEq, {"UP"s, "DOWN"s}), Filter("version", kOperatorNe, {"1.0"s})}},
      {"a_eq=1&b_ne=2&c_ge=3&d_le=4&e_any=5&f_like=6",
       {Filter("a", kOperatorEq, {int64_t{1}}), Filter("b", kOperatorNe, {int64_t{2}}),
        Filter("c", kOperatorGe, {int64_t{3}}), Filter("d", kOperatorLe, {int64_t{4}}),
        Filter("e", kOperatorAny, {int64_t{5}}), Filter("f", kOperatorLike, {int64_t{6}})}},
      // A repeated key keeps its first value.
      {"status_eq=UP&status_eq=DOWN", {Filter("status", kOperatorEq, {"UP"s})}},
      // Keys without an operator suffix, or with nothing before it, are not conditions.
      {"name=abc&_eq=x&status_EQ=UP&eq=1&status_eq=UP", {Filter("status", kOperatorEq, {"UP"s})}},
      // The suffix is matched on the decoded key; the column keeps everything before it.
      {"display%5Fname_like=a+b&x_eq_ne=1",
       {Filter("display_name", kOperatorLike, {"a b"s}),
        Filter("x_eq", kOperatorNe, {int64_t{1}})}},
      // Every comma splits, also an encoded one, and empty pieces stay.
      {"type_eq=core,,plugin_sql&a_eq=x%2Cy&b_eq=&c_eq&d_eq=,",
       {Filter("type", kOperatorEq, {"core"s, ""s, "plugin_sql"s}),
        Filter("a", kOperatorEq, {"x"s, "y"s}), Filter("b", kOperatorEq, {""s}),
        Filter("c", kOperatorEq, {""s}), Filter("d", kOperatorEq, {""s, ""s})}},
      {"id_eq=5,%2B5,007,-7,null,-0",
       {Filter("id", kOperatorEq,
               {int64_t{5}, int64_t{5}, int64_t{7}, int64_t{-7}, nullptr, int64_t{0}})}},
      {"id_eq=-9223372036854775808,9223372036854775807", {Filter("id", kOperatorEq, {kMin, kMax})}},
      // Anything else is text: fractions, exponents, numbers beyond 64 bits, signs alone,
      // blanks, "NULL".
      {"v_eq=5.0,1e3,9223372036854775808,-9223372036854775809,%2B,-,+5,5+,%2B-5,NULL,0x10",
       {Filter("v", kOperatorEq,
               {"5.0"s, "1e3"s, "9223372036854775808"s, "-9223372036854775809"s, "+"s, "-"s, " 5"s,
                "5 "s, "+-5"s, "NULL"s, "0x10"s})}},
      {"name_like=%D0%BF%D1%80%D0%B8%D0%B2%D0%B5%D1%82&&&",
       {Filter("name", kOperatorLike, {"привет"s})}},
  };
  for (const auto& c : cases) {
    auto filters = ParseFilters(c.text, "", Encoding::kPlain);
    // Has to be an ASSERT: the next line dereferences the result, which holds no value after a
    // failure.
    ASSERT_TRUE(filters) << c.text << ": " << filters.error().Text();
    EXPECT_EQ(*filters, c.filters) << c.text;
  }
}

// One condition holds a number and the other a date, which stays text; the zone is attached to
// both, because the parser does not look at the kind of value.
TEST(ParseFilters, CopiesTheTimezoneIntoEveryCondition) {
  auto filters = ParseFilters("a_eq=1&b_ge=2024-03-05", "Europe/Berlin", Encoding::kPlain);
  ASSERT_TRUE(filters);
  ASSERT_EQ(filters->size(), 2u);
  for (const auto& f : *filters) EXPECT_EQ(f.timezone, "Europe/Berlin");
}

TEST(ParseFilters, DecompressesTheClientsText) {
  // The client library's form of "name_like=%D0%BF...&type_eq=core,,plugin_sql"; its "+" arrives
  // as a blank after the query parameter's own decoding.
  auto filters = ParseFilters(
      "HYQwtgpg gNglgawgXgKQBEAMqBCAxDARlQA5stcSNscAma3AViNNoDIAXATwAdoIAjsgDGAewBOEADRSeMAK4"
      "BzOMCgBnATCA",
      "UTC", Encoding::kCompressed);
  ASSERT_TRUE(filters) << filters.error().Text();
  std::vector<QueryFilter> expected = {Filter("name", kOperatorLike, {"привет"s}),
                                       Filter("type", kOperatorEq, {"core"s, ""s, "plugin_sql"s})};
  for (auto& f : expected) f.timezone = "UTC";
  EXPECT_EQ(*filters, expected);

  // An empty `q` returns before decompression is tried, so it gives no conditions instead of
  // kDecompressFailed.
  auto empty = ParseFilters("", "UTC", Encoding::kCompressed);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// One bad pair refuses the whole text: "a_eq=1&b_eq=%zz" does not return its good first condition.
// The plain text passed as kCompressed shows that the encoding is never guessed from the content,
// and the compressed text with a ";" shows that the query parser's error is kept apart from the
// decompressor's.
TEST(ParseFilters, RefusesTextThatDoesNotDecodeAsAWhole) {
  struct Case {
    std::string_view q;
    Encoding encoding;
    std::string_view message;
  } cases[] = {
      {"M4Fw!iCuwPoK", Encoding::kCompressed, kDecompressFailed},
      {"M4FwhiCuwPoKYEcC8B", Encoding::kCompressed, kDecompressFailed},  // cut short
      {"status_eq=UP,DOWN&version_ne=1.0", Encoding::kCompressed, kDecompressFailed},
      // "status_eq=UP;version_eq=1", compressed by the client library.
      {"M4FwhiCuwPoKYEcC8BVACgbgG5wE7AEsB7AO3mQEYg", Encoding::kCompressed, kParseQueryFailed},
      {"status_eq=UP;version_eq=1", Encoding::kPlain, kParseQueryFailed},
      {"a_eq=1&b_eq=;", Encoding::kPlain, kParseQueryFailed},
      {"a_eq=1&b_eq=%zz", Encoding::kPlain, kParseQueryFailed},
      {"a_eq=1&b%2_eq=2", Encoding::kPlain, kParseQueryFailed},
      {"a_eq=1&b_eq=50%", Encoding::kPlain, kParseQueryFailed},
  };
  for (const auto& c : cases) {
    auto filters = ParseFilters(c.q, "", c.encoding);
    ASSERT_FALSE(filters) << c.q;
    ExpectBadRequest(filters.error(), c.message);
  }
}

TEST(ParseFilters, BoundsTheValuesOfOneCondition) {
  // Gives n values with n - 1 commas: values(3) is "v0,v1,v2". n has to be at least 1, since "v0"
  // is there from the start.
  auto values = [](size_t n) {
    std::string list = "v0";
    for (size_t i = 1; i < n; ++i) list += ",v" + std::to_string(i);
    return list;
  };
  auto most = ParseFilters("name_eq=" + values(kMaxValuesPerFilter), "", Encoding::kPlain);
  ASSERT_TRUE(most);
  EXPECT_EQ(most->at(0).values.size(), kMaxValuesPerFilter);

  // The valid `type_eq` stands first, so the refusal is also shown to discard a condition that was
  // already collected.
  auto too_many =
      ParseFilters("type_eq=core&name_ne=" + values(kMaxValuesPerFilter + 1), "", Encoding::kPlain);
  ASSERT_FALSE(too_many);
  ExpectBadRequest(too_many.error(), kTooManyValues);

  // Only conditions count: a key without an operator, or given again, is never split.
  auto ignored = ParseFilters("name=" + values(3 * kMaxValuesPerFilter) + "&type_eq=a&type_eq=" +
                                  values(3 * kMaxValuesPerFilter),
                              "", Encoding::kPlain);
  ASSERT_TRUE(ignored);
  ASSERT_EQ(ignored->size(), 1u);
  EXPECT_EQ(ignored->at(0).values, std::vector<Value>{std::string("a")});
}

// An empty `text` and an absent one both have to give nullopt, so a handler needs one test only to
// know whether to search.
TEST(ParseColumnParam, ReadsTheColumnAndAnOptionalSearchText) {
  struct Case {
    std::string_view query;
    std::string column;
    std::optional<std::string> text;
  } cases[] = {
      {"column=type", "type", std::nullopt},
      {"column=version&text=1.", "version", "1."},
      {"text=&column=name", "name", std::nullopt},
      {"column=a+b&text=%C3%A9+x", "a b", "é x"},
      {"column=first&column=second&text=one&text=two", "first", "one"},
      // A pair that does not decode is passed over; the others still count.
      {"text=50%&column=name", "name", std::nullopt},
  };
  for (const auto& c : cases) {
    auto param = ParseColumnParam(c.query);
    ASSERT_TRUE(param) << c.query;
    EXPECT_EQ(param->column, c.column) << c.query;
    EXPECT_EQ(param->text, c.text) << c.query;
  }
}

// "column=&column=type" fails because the first value counts even when it is empty. "column=a;b"
// fails because a pair with a ";" does not decode, which leaves no column at all.
TEST(ParseColumnParam, RequiresAColumn) {
  for (std::string_view query : {"", "text=x", "column=", "column=&column=type", "column=a;b"}) {
    auto param = ParseColumnParam(query);
    ASSERT_FALSE(param) << query;
    ExpectBadRequest(param.error(), kColumnParamRequired);
  }
}

}  // namespace
}  // namespace tools::query_filters
