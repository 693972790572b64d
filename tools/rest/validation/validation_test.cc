/*
 * Checks the validator through its public interface: rule texts on lone values first, then whole
 * records with nested, listed and optional parts. The value tests build tables of cases, run each
 * through ValidateVar and compare the name of the rule that failed. The record tests declare small
 * types with their own field tables and compare the failures that Validate returns. Each test
 * creates its own validator, so a registered check cannot affect another test.
 */
#include "tools/rest/validation/validation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/rest/server_errors/server_errors.h"

namespace tools::validation {
namespace {

using server_errors::ServiceError;

// The details of a validation failure, or null when the value passed.
nlohmann::ordered_json Failures(const Status& st) {
  // Callers tell a pass from a failure by this JSON null, which a failed validation does not
  // yield, since its details are an object.
  if (st) return nullptr;
  const auto* se = errors::As<ServiceError>(st.error());
  // Another kind of error comes back as text, so a comparison with expected details fails and
  // shows the message.
  if (se == nullptr) return "not a ServiceError: " + st.error().Text();
  EXPECT_EQ(se->type, "validation error");
  EXPECT_EQ(se->title, "Validation request error");
  EXPECT_EQ(se->message, "validation error");
  EXPECT_EQ(se->http_code, 400);
  EXPECT_FALSE(se->source_error.has_value());
  return se->errors;
}

// The rule a lone value fails first, "" when it passes.
std::string FailedRule(const Interface& v, const Value& value, std::string_view rules) {
  auto failures = Failures(v.ValidateVar(Context(), value, rules));
  if (failures.is_null()) return "";
  // A lone value yields one entry, since its chain stops at the first failing rule. Its path is
  // empty, hence the lookup through begin() below.
  EXPECT_EQ(failures.size(), 1u) << failures.dump();
  return failures.begin().value()["key"].get<std::string>();
}

// The value is hidden inside a closure, so that cases on texts, numbers, lists and references fit
// in one vector.
struct VarCase {
  std::string name;
  std::function<std::string(const Interface&)> run;  // the failed rule, "" for a pass
  std::string want;
};

template <typename T>
VarCase Case(std::string name, T value, std::string rules, std::string want) {
  return {std::move(name),
          [value = std::move(value), rules = std::move(rules)](const Interface& v) {
            // The closure owns the value and the rules, because it runs long after Case has
            // returned.
            return FailedRule(v, value, rules);
          },
          std::move(want)};
}

TEST(Validation, StandardRulesOnLoneValues) {
  // Some cases differ only in how a zero is held: a plain zero fails required, but a reference
  // holding zero passes it. In the same way omitempty skips an empty text but still checks a
  // reference holding zero. For a zero id under "required,gt=0" the answer is "required", as the
  // first failing rule in the text wins. The limit of max is inclusive (250 passes max=250), while
  // gt is strict: one rune fails gt=1.
  const std::vector<VarCase> cases = {
      Case("required empty text", std::string(), "required", "required"),
      Case("required text", std::string("x"), "required", ""),
      Case("required zero", int64_t{0}, "required", "required"),
      Case("required false", false, "required", "required"),
      Case("required true", true, "required", ""),
      Case("required absent reference", std::optional<int64_t>(), "required", "required"),
      Case("required present zero reference", std::optional<int64_t>(0), "required", ""),
      Case("required empty list", std::vector<std::string>(), "required", "required"),
      Case("gt=0 zero id", uint64_t{0}, "required,gt=0", "required"),
      Case("gt=0 id 1", uint64_t{1}, "required,gt=0", ""),
      Case("gt=1 one rune", std::string("a"), "gt=1", "gt"),
      Case("min=0 negative", int64_t{-1}, "min=0", "min"),
      Case("min=1 zero", int64_t{0}, "min=1,max=250", "min"),
      Case("max=250 at limit", int64_t{250}, "min=1,max=250", ""),
      Case("max=250 beyond", int64_t{251}, "min=1,max=250", "max"),
      Case("max counts runes not bytes", std::string("\u00e9\u00e9"), "max=2", ""),
      Case("max on a long text", std::string("abc"), "max=2", "max"),
      Case("min on a list", std::vector<std::string>{"a"}, "min=2", "min"),
      Case("oneof member", std::string("DESC"), "oneof=ASC DESC", ""),
      Case("oneof is case-sensitive", std::string("asc"), "oneof=ASC DESC", "oneof"),
      Case("oneof empty text", std::string(), "oneof=ASC DESC", "oneof"),
      Case("omitempty skips empty text", std::string(), "omitempty,oneof=ASC DESC", ""),
      Case("oneof on a number", int64_t{3}, "oneof=1 2 3", ""),
      Case("oneof quoted phrase", std::string("a b"), "oneof='a b' c", ""),
      Case("boolean word", std::string("True"), "boolean", ""),
      Case("boolean non-word", std::string("yes"), "boolean", "boolean"),
      Case("boolean on a bool", false, "boolean", ""),
      Case("omitempty absent bool", std::optional<bool>(), "omitempty,boolean", ""),
      Case("omitempty present false", std::optional<bool>(false), "omitempty,boolean", ""),
      Case("omitempty checks a present zero reference", std::optional<int64_t>(0),
           "omitempty,min=1", "min"),
      Case("first failing rule only", std::string(), "required,min=3", "required"),
      Case("later rule fails", std::string("ab"), "required,min=3", "min"),
  };
  auto v = New();
  for (const auto& c : cases) EXPECT_EQ(c.run(*v), c.want) << c.name;
}

TEST(Validation, CustomTextRules) {
  // An empty text fails all three text rules, so a field that may be empty needs omitempty in
  // front of them. A value of the wrong kind, such as the number 5 for a username, is an ordinary
  // failure and not an abort. The dot that a username may contain is refused in a password.
  const std::vector<VarCase> cases = {
      Case("username allowed characters", std::string("john.doe_1@mail-x"), "username-custom", ""),
      Case("username empty", std::string(), "username-custom", "username-custom"),
      Case("username blank", std::string("john doe"), "username-custom", "username-custom"),
      Case("username absent reference", std::optional<std::string>(), "username-custom",
           "username-custom"),
      Case("username on a number", int64_t{5}, "username-custom", "username-custom"),
      Case("password allowed characters", std::string("Pa55!$#%@"), "password-custom", ""),
      Case("password blank", std::string("pass word"), "password-custom", "password-custom"),
      Case("password dot", std::string("pass.word"), "password-custom", "password-custom"),
      Case("password empty", std::string(), "password-custom", "password-custom"),
      Case("only blanks", std::string("   "), "not_only_spaces-custom", "not_only_spaces-custom"),
      Case("tabs and newlines", std::string("\t\n\r\n"), "not_only_spaces-custom",
           "not_only_spaces-custom"),
      Case("unicode spaces", std::string("\u00a0\u3000\u2003"), "not_only_spaces-custom",
           "not_only_spaces-custom"),
      Case("one letter among blanks", std::string("  a  "), "not_only_spaces-custom", ""),
      Case("empty text is only spaces", std::string(), "not_only_spaces-custom",
           "not_only_spaces-custom"),
      Case("absent text reference", std::optional<std::string>(), "not_only_spaces-custom",
           "not_only_spaces-custom"),
      Case("raw null", RawJson{"null"}, "json_not_nil-custom", "json_not_nil-custom"),
      Case("raw absent", RawJson{}, "json_not_nil-custom", "json_not_nil-custom"),
      Case("raw empty object", RawJson{"{}"}, "json_not_nil-custom", ""),
  };
  auto v = New();
  for (const auto& c : cases) EXPECT_EQ(c.run(*v), c.want) << c.name;
}

TEST(Validation, UnknownRuleAborts) {
  auto v = New();
  // "x" satisfies required, yet the call throws, because the whole rule text is parsed before a
  // check is run. An unknown name is a Panic and not a failed Status.
  EXPECT_THROW((void)v->ValidateVar(Context(), std::string("x"), "required,nonsense"), Panic);
}

TEST(Validation, DiveChecksEachElementUnderItsIndex) {
  auto v = New();
  std::vector<std::string> names = {"a", "", "c", ""};
  // The list has four elements and so passes min=1; the rule after dive then runs on each. The
  // paths are bare indexes, counted from zero, because a lone value has an empty path.
  EXPECT_EQ(Failures(v->ValidateVar(Context(), names, "min=1,dive,required")),
            nlohmann::ordered_json::parse(R"({"1": {"key": "required", "condition": ""},
                                              "3": {"key": "required", "condition": ""}})"));
  // An empty list fails before dive is reached, so the failure is the list's own.
  EXPECT_EQ(FailedRule(*v, std::vector<std::string>(), "min=1,dive,required"), "min");
}

// Order holds this type directly, in lists and behind an optional, so the same two rules are seen
// at each kind of nesting. Count accepts zero, which lets a default Item fail on its name alone.
struct Item {
  std::string name;
  int64_t count = 0;

  static const validation::Fields<Item>& Fields() {
    // Built once, on first use, and shared by later calls; being static, it outlives the
    // validations that refer to its fields.
    static const validation::Fields<Item> fields{
        {"Name", &Item::name, {.json = "name", .binding = "required"}},
        {"Count", &Item::count, {.json = "count", .binding = "min=0"}},
    };
    return fields;
  }
};

// The fields cover the ways to name and bind: a name from the json, form or uri tag, the declared
// name for "-" or no tag, dive on items, and no rules at all on primary and unchecked.
struct Order {
  std::vector<Item> items;
  Item primary;
  std::optional<Item> extra;
  std::vector<Item> unchecked;
  std::string filters;
  int64_t id = 0;
  std::string kind;

  static const validation::Fields<Order>& Fields() {
    static const validation::Fields<Order> fields{
        {"Items", &Order::items, {.json = "items", .binding = "dive"}},
        {"Primary", &Order::primary, {.json = "primary"}},
        {"Extra", &Order::extra, {.form = "extra", .binding = "required"}},
        {"Unchecked", &Order::unchecked, {.json = "unchecked"}},
        {"FiltersString", &Order::filters, {.json = "-", .form = "q", .binding = "max=3"}},
        {"ID", &Order::id, {.uri = "id", .binding = "required,gt=0"}},
        {"Kind", &Order::kind, {.binding = "omitempty,oneof=a b"}},
    };
    return fields;
  }
};

TEST(Validation, FieldPathsOfNestedAndListFields) {
  auto v = New();
  // Orders are filled member by member: g++ 12 warns falsely (maybe-uninitialized) about a
  // designated initializer of this record in optimised builds.
  Order order;
  // The second item breaks both of its rules and both are reported, since the limit of one failure
  // applies to a field and not to a record.
  order.items = {{"a", 1}, {"", -1}};
  // Without dive the list is not descended into, so this bad item leaves no trace in the expected
  // details.
  order.unchecked = {{"", -5}};
  order.filters = "long";
  order.kind = "c";
  // Each field reports its first failing rule; names come from the json, form or uri tag, or
  // the declared name when the first of them is "-" or none is given.
  EXPECT_EQ(Failures(v->Validate(Context(), order)), nlohmann::ordered_json::parse(R"({
      "FiltersString": {"key": "max", "condition": "3"},
      "Kind": {"key": "oneof", "condition": "a b"},
      "extra": {"key": "required", "condition": ""},
      "id": {"key": "required", "condition": ""},
      "items.1.count": {"key": "min", "condition": "0"},
      "items.1.name": {"key": "required", "condition": ""},
      "primary.name": {"key": "required", "condition": ""}})"));

  // kind and filters stay empty in this order: omitempty skips the first, and an empty text is
  // within max=3.
  Order valid;
  valid.items = {{"a", 1}};
  valid.primary.name = "p";
  valid.extra = Item{.name = "e"};
  valid.id = 7;
  EXPECT_TRUE(v->Validate(Context(), valid));
  // The reference is still present, so required on extra holds and the failure moves to the name
  // inside it.
  valid.extra->name.clear();
  // Compared as text, which pins the exact output: key first, condition second, and no
  // field_namespace.
  EXPECT_EQ(Failures(v->Validate(Context(), valid)).dump(),
            R"({"extra.name":{"key":"required","condition":""}})");
}

struct Link {
  std::string kind;
  std::string url;
  std::optional<std::string> note;

  static const validation::Fields<Link>& Fields() {
    // In "Kind web page" the first word is the declared name of the other field, not its json
    // name, and the rest is the value to match, inner blank included.
    static const validation::Fields<Link> fields{
        {"Kind", &Link::kind, {.json = "kind"}},
        {"Url", &Link::url, {.json = "url", .binding = "excluded_unless-custom=Kind web page"}},
        {"Note", &Link::note, {.json = "note", .binding = "excluded_unless-custom=Kind web page"}},
    };
    return fields;
  }
};

TEST(Validation, ExcludedUnlessRequiresTheFieldExactlyWhenTheOtherHasTheValue) {
  auto v = New();
  // With the matching kind a field must be set, and with another kind it must not be. The failed
  // paths are listed in sorted order, note before url, as the validator returns them.
  struct {
    Link link;
    std::vector<std::string> failed;
  } cases[] = {
      {{"web page", "http://x", "n"}, {}},
      {{"web page", "", std::nullopt}, {"note", "url"}},
      {{"web page", "", std::string()}, {"url"}},  // a present reference counts as set
      {{"cli", "", std::nullopt}, {}},
      {{"cli", "http://x", std::string()}, {"note", "url"}},
  };
  for (const auto& c : cases) {
    auto failures = Failures(v->Validate(Context(), c.link));
    std::vector<std::string> failed;
    if (!failures.is_null()) {
      for (const auto& [path, field] : failures.items()) {
        EXPECT_EQ(field["key"], "excluded_unless-custom");
        EXPECT_EQ(field["condition"], "Kind web page");
        failed.push_back(path);
      }
    }
    EXPECT_EQ(failed, c.failed) << c.link.kind << " " << c.link.url;
  }
}

// The parameter gives a field name and no value; the rule needs both.
struct BadParam {
  std::string a;
  std::string b;
  static const validation::Fields<BadParam>& Fields() {
    static const validation::Fields<BadParam> fields{
        {"A", &BadParam::a, {.json = "a", .binding = "excluded_unless-custom=B"}},
    };
    return fields;
  }
};

// The parameter is well formed, but the record has no field of that name to compare with.
struct MissingOther {
  std::string a;
  static const validation::Fields<MissingOther>& Fields() {
    static const validation::Fields<MissingOther> fields{
        {"A", &MissingOther::a, {.json = "a", .binding = "excluded_unless-custom=Nope x"}},
    };
    return fields;
  }
};

TEST(Validation, WronglyWrittenExcludedUnlessAborts) {
  auto v = New();
  // Caught by hand because the text is compared too; it names the field as "a", the name used in
  // paths.
  try {
    (void)v->Validate(Context(), BadParam{});
    FAIL() << "no abort";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "Bad param for excluded_unless-custom a, expected:FieldName fieldvalue");
  }
  try {
    (void)v->Validate(Context(), MissingOther{});
    FAIL() << "no abort";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "Bad param for excluded_unless-custom a, field Nope not found");
  }
}

TEST(Validation, RecordLevelChecksReportUnderTheRecordsPath) {
  auto v = New();
  // The check is keyed by type, so one registration covers items, primary and extra alike.
  v->RegisterStructValidation(
      [](StructLevel& sl) {
        // CurrentAs throws a Panic for another type, so a check that relies on it must be
        // registered for this type alone.
        const Item& item = sl.CurrentAs<Item>();
        if (item.name == "forbidden") sl.ReportError("name", "allowed_name", "forbidden");
      },
      {typeid(Item)});
  // The declared rules all pass here, extra and id being filled just for that, so both expected
  // failures stem from the registered check.
  Order order;
  order.items = {{"ok", 0}, {"forbidden", 0}};
  order.primary.name = "forbidden";
  order.extra = Item{.name = "x"};
  order.id = 1;
  EXPECT_EQ(Failures(v->Validate(Context(), order)), nlohmann::ordered_json::parse(R"({
      "items.1.name": {"key": "allowed_name", "condition": "forbidden"},
      "primary.name": {"key": "allowed_name", "condition": "forbidden"}})"));
}

}  // namespace
}  // namespace tools::validation
