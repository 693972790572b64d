/*
 * Compiles a binding tag into a chain of checks and implements those checks, along with the UTF-8
 * decoding some of them rely on. CompileRules finds each name in kRules and stores a pointer to
 * the entry beside the parameter text. A check later receives the value, its parameter and the
 * parent record, and returns true when the value passes. Mistakes in a declaration throw Panic
 * rather than fail the value: an unknown name while compiling, a malformed parameter only once a
 * check parses it.
 */
#include "tools/rest/validation/rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace tools::validation {
namespace {

size_t RuneCount(std::string_view text) {
  size_t count = 0;
  // NextRune moves pos by at least one byte, which ends the loop. A two-byte "é" counts once, and
  // each malformed byte it skips counts as one.
  for (size_t pos = 0; pos < text.size(); ++count) NextRune(text, pos);
  return count;
}

template <typename T>
T ParamAs(const FieldLevel& fl) {
  T out{};
  const char* end = fl.param.data() + fl.param.size();
  auto [ptr, ec] = std::from_chars(fl.param.data(), end, out);
  // The whole parameter must parse, so "5x" and an empty one throw, as does a negative one on an
  // unsigned field.
  if (ec != std::errc() || ptr != end) {
    throw Panic(fmt::format("bad parameter \"{}\" of rule {} on field {}", fl.param, fl.rule,
                            fl.field_name));
  }
  return out;
}

// Compares the size of the field (the number for numbers, the length for texts and lists)
// with the rule's parameter; `cmp` gets (size, parameter). Other kinds fail.
template <typename Cmp>
bool CompareSize(const FieldLevel& fl, Cmp cmp) {
  // The parameter is parsed as the type the field's kind calls for: "min=0.5" works on a float
  // field but throws on an integer one.
  const Value& v = fl.value;
  switch (v.kind()) {
    case Kind::kInt:
      return cmp(v.AsInt(), ParamAs<int64_t>(fl));
    case Kind::kUint:
      return cmp(v.AsUint(), ParamAs<uint64_t>(fl));
    case Kind::kFloat:
      return cmp(v.AsFloat(), ParamAs<double>(fl));
    case Kind::kString:
      return cmp(static_cast<int64_t>(RuneCount(v.AsText())), ParamAs<int64_t>(fl));
    case Kind::kRawJson:
      // Counts bytes, unlike strings, which count code points.
      return cmp(static_cast<int64_t>(v.AsText().size()), ParamAs<int64_t>(fl));
    case Kind::kList:
      return cmp(static_cast<int64_t>(v.ListSize()), ParamAs<int64_t>(fl));
    default:
      // Booleans, records and absent values end here, so an absent optional fails a size rule that
      // is run on it.
      return false;
  }
}

bool Required(const FieldLevel& fl) { return fl.value.HasValue(); }
bool Gt(const FieldLevel& fl) {
  return CompareSize(fl, [](auto a, auto b) { return a > b; });
}
bool Min(const FieldLevel& fl) {
  return CompareSize(fl, [](auto a, auto b) { return a >= b; });
}
bool Max(const FieldLevel& fl) {
  return CompareSize(fl, [](auto a, auto b) { return a <= b; });
}

// The words of a oneof parameter: separated by blanks, or a 'quoted phrase'.
std::vector<std::string_view> OneOfWords(std::string_view param) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < param.size()) {
    if (param[i] == ' ') {
      ++i;
    } else if (param[i] == '\'' && param.find('\'', i + 1) != std::string_view::npos) {
      size_t close = param.find('\'', i + 1);
      words.push_back(param.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      size_t end = std::min(param.find(' ', i), param.size());
      words.push_back(param.substr(i, end - i));
      i = end;
    }
  }
  return words;
}

bool OneOf(const FieldLevel& fl) {
  const Value& v = fl.value;
  if (v.kind() != Kind::kString && v.kind() != Kind::kInt && v.kind() != Kind::kUint) {
    return false;
  }
  // Numbers are compared as decimal text, so the integer 10 matches the word "10" but not "010".
  std::string text = v.ToText();
  auto words = OneOfWords(fl.param);
  return std::find(words.begin(), words.end(), text) != words.end();
}

bool Boolean(const FieldLevel& fl) {
  static constexpr std::string_view kWords[] = {"1", "t", "T", "TRUE",  "true",  "True",
                                                "0", "f", "F", "FALSE", "false", "False"};
  if (fl.value.kind() == Kind::kBool) return true;
  if (fl.value.kind() != Kind::kString) return false;
  return std::find(std::begin(kWords), std::end(kWords), fl.value.AsText()) != std::end(kWords);
}

template <typename Allowed>
bool NonEmptyTextOf(const FieldLevel& fl, Allowed allowed) {
  if (fl.value.kind() != Kind::kString) return false;
  std::string_view text = fl.value.AsText();
  // Bytes of non-ASCII characters lie outside these ranges, so a letter such as "é" is refused.
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return alnum || allowed.find(c) != allowed.npos;
  });
}

bool Username(const FieldLevel& fl) { return NonEmptyTextOf(fl, std::string_view("._@-")); }
bool Password(const FieldLevel& fl) { return NonEmptyTextOf(fl, std::string_view("!$#%@")); }

// "OtherField value": when the other field's text equals the value, the field must be set;
// otherwise it must be empty.
bool ExcludedUnless(const FieldLevel& fl) {
  size_t blank = fl.param.find(' ');
  if (blank == std::string_view::npos) {
    throw Panic(
        fmt::format("Bad param for {} {}, expected:FieldName fieldvalue", fl.rule, fl.field_name));
  }
  std::string_view other_name = fl.param.substr(0, blank);
  // Only the first blank splits, so the expected value may itself contain blanks.
  std::string_view expected = fl.param.substr(blank + 1);
  const FieldBase* other = fl.parent ? fl.parent.schema()->FindByName(other_name) : nullptr;
  if (other == nullptr) {
    throw Panic(
        fmt::format("Bad param for {} {}, field {} not found", fl.rule, fl.field_name, other_name));
  }
  bool selected = other->Get(fl.parent.record()).ToText() == expected;
  // With parameter "Type a": Type "a" and a set field pass, Type "b" and a set field fail, Type
  // "b" and an empty field pass.
  return selected == fl.value.HasValue();
}

bool NotOnlySpaces(const FieldLevel& fl) {
  if (fl.value.kind() != Kind::kString) return false;
  std::string_view text = fl.value.AsText();
  // Empty text never enters the loop and so fails as well.
  for (size_t pos = 0; pos < text.size();) {
    if (!IsSpace(NextRune(text, pos))) return true;
  }
  return false;
}

bool JsonNotNil(const FieldLevel& fl) {
  const Value& v = fl.value;
  switch (v.kind()) {
    case Kind::kNull:
      return false;
    case Kind::kRawJson:
      // FromJson stores a JSON null as exactly "null", so a plain comparison is enough.
      return v.RawJsonPresent() && v.AsText() != "null";
    case Kind::kString:
      return v.AsText() != "null";
    default:
      return true;
  }
}

// Compiled chains keep pointers into this table, so it must have static storage. "omitempty" and
// "dive" are not listed because they shape the chain instead of checking a value.
constexpr RuleDef kRules[] = {
    {"required", Required, false},
    {"gt", Gt, false},
    {"min", Min, false},
    {"max", Max, false},
    {"oneof", OneOf, false},
    {"boolean", Boolean, false},
    {kUsernameCustom, Username, false},
    {kPasswordCustom, Password, false},
    {kExcludedUnlessCustom, ExcludedUnless, true},
    {kNotOnlySpacesCustom, NotOnlySpaces, true},
    {kJsonNotNilCustom, JsonNotNil, true},
};
constexpr std::string_view kOmitEmpty = "omitempty";
constexpr std::string_view kDive = "dive";

}  // namespace

const RuleDef* FindRule(std::string_view name) {
  for (const RuleDef& rule : kRules) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

std::shared_ptr<const RuleChain> CompileRules(std::string_view text, std::string_view field) {
  auto head = std::make_shared<RuleChain>();
  RuleChain* chain = head.get();
  if (text.empty()) return head;
  size_t start = 0;
  // The "<=" gives a trailing comma one last, empty item, which then throws as an unknown rule;
  // without one, start ends past size and the loop stops.
  while (start <= text.size()) {
    size_t comma = std::min(text.find(',', start), text.size());
    std::string_view item = text.substr(start, comma - start);
    start = comma + 1;
    // Only the first '=' splits, so "oneof=a=b" has the parameter "a=b". Commas are cut earlier,
    // so a parameter cannot contain one, even in quotes.
    size_t eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    std::string_view param = eq == std::string_view::npos ? "" : item.substr(eq + 1);
    if (name == kOmitEmpty) {
      // A flag on the current chain, so its position among that chain's rules does not matter.
      chain->omitempty = true;
    } else if (name == kDive) {
      auto next = std::make_unique<RuleChain>();
      RuleChain* raw = next.get();
      chain->dive = std::move(next);
      // Later items now go to the elements: in "required,dive,min=1", "required" checks the list
      // and "min=1" each element.
      chain = raw;
    } else if (const RuleDef* def = FindRule(name)) {
      chain->rules.push_back({def, std::string(param)});
    } else {
      throw Panic(fmt::format("Undefined validation function '{}' on field '{}'", name, field));
    }
  }
  return head;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range stops before U+200B, so a zero-width space counts as visible text for
      // NotOnlySpaces.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Requires pos < s.size(). Malformed input yields U+FFFD and advances a single byte, so the bytes
// after it are examined afresh.
char32_t NextRune(std::string_view s, size_t& pos) {
  constexpr char32_t kInvalid = 0xFFFD;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // Length 0 covers stray continuation bytes and 0xC0 and 0xC1, which could only begin overlong
  // forms.
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || pos + len > s.size()) {
    ++pos;
    return kInvalid;
  }
  // Keeps the payload bits of the lead byte. For E2 82 AC the mask is 0x0F, and r goes 0x2, 0x82,
  // 0x20AC.
  char32_t r = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kInvalid;
    }
    r = (r << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are not code points.
  bool overlong = (len == 3 && r < 0x800) || (len == 4 && r < 0x10000);
  if (overlong || (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
    ++pos;
    return kInvalid;
  }
  pos += len;
  return r;
}

}  // namespace tools::validation
