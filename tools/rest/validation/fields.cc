/*
 * Turns declared names and tags into binding keys and compiled rules, and holds the decoding code
 * that does not depend on a field's type. DecodeRecordJson walks a schema and passes each value it
 * finds to the field, whose typed decoder uses the error builders here and comes back to
 * DecodeRecordJson for nested records. Query and path texts go through the Parse functions
 * instead. Failures travel back as a Status whose message names the key, while Value offers rules
 * one view over all field types.
 */
#include "tools/rest/validation/fields.h"

#include <charconv>

#include "tools/rest/validation/rules.h"

namespace tools::validation {

// The first non-empty tag wins even when it is "-": json "-" with form "limit" yields the declared
// name, not "limit".
FieldBase::FieldBase(std::string name, Tags tags) : name_(std::move(name)), tags_(std::move(tags)) {
  for (const std::string* tag : {&tags_.json, &tags_.form, &tags_.uri}) {
    if (!tag->empty()) {
      validation_name_ = *tag;
      break;
    }
  }
  if (validation_name_.empty() || validation_name_ == "-") validation_name_ = name_;
  // Reads the members because both parameters have been moved from. An unknown rule name throws
  // here, while the declaration is being built.
  rules_ = CompileRules(tags_.binding, name_);
}

// An empty result means "do not bind". The view points into this field's own strings, so it must
// not outlive the field.
std::string_view FieldBase::BindingKey(const std::string& tag) const {
  if (tag == "-") return {};
  return tag.empty() ? std::string_view(name_) : std::string_view(tag);
}

Schema::Schema(std::type_index type, std::vector<std::shared_ptr<const FieldBase>> fields)
    : type_(type), fields_(std::move(fields)) {}

const FieldBase* Schema::FindByName(std::string_view name) const {
  for (const auto& field : fields_) {
    if (field->Name() == name) return field.get();
  }
  return nullptr;
}

bool Value::IsEmpty() const {
  switch (kind_) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return !bool_;
    case Kind::kInt:
      return int_ == 0;
    case Kind::kUint:
      return uint_ == 0;
    case Kind::kFloat:
      return float_ == 0;
    case Kind::kString:
      return text_.empty();
    // Only absence counts as empty, so the text "null" passes "required"; JsonNotNil is the rule
    // that rejects it.
    case Kind::kRawJson:
      return !present_;
    case Kind::kList:
      return ListSize() == 0;
    case Kind::kRecord:
      return false;
  }
  return false;
}

std::string Value::ToText() const {
  switch (kind_) {
    case Kind::kBool:
      return bool_ ? "true" : "false";
    case Kind::kInt:
      return std::to_string(int_);
    case Kind::kUint:
      return std::to_string(uint_);
    case Kind::kFloat:
      return fmt::format("{}", float_);
    case Kind::kString:
    case Kind::kRawJson:
      return std::string(text_);
    default:
      return "";
  }
}

// Decoding stops at the first failure, and fields decoded before it keep their new values. Keys
// that no field declares are ignored.
Status DecodeRecordJson(const nlohmann::json& json, RecordPtr target) {
  if (json.is_null()) return {};
  if (!json.is_object()) return Fail(detail::JsonTypeError(json, "body", "object"));
  for (const auto& field : target.schema().fields()) {
    std::string_view key = field->JsonKey();
    if (key.empty()) continue;
    auto it = json.find(key);
    // A missing key leaves the member as it was, so a default such as limit = 30 survives.
    if (it == json.end()) continue;
    if (auto st = field->DecodeJson(*it, target.record()); !st) return st;
  }
  return {};
}

namespace detail {

Error JsonTypeError(const nlohmann::json& json, std::string_view where, const std::string& type) {
  std::string got = json.type_name();
  if (json.is_primitive()) {
    got += ' ';
    // Invalid UTF-8 is replaced because dump would otherwise throw while the error is being built.
    // Objects and arrays show only their type name, which keeps the message short.
    got += json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return errors::New(fmt::format("\"{}\": expected {}, got {}", where, type, got));
}

Error OutOfRangeError(std::string_view number, std::string_view where) {
  return errors::New(fmt::format("\"{}\": number {} is out of range", where, number));
}

Error TextError(std::string_view text, std::string_view where, const std::string& type,
                std::string_view reason) {
  return errors::New(fmt::format("\"{}\": \"{}\" {} ({})", where, text, reason, type));
}

// Writes the outputs only on success. The sign is handled apart from the digits, so one unsigned
// parse covers the full range of both signed and unsigned types.
Status ParseInteger(std::string_view text, std::string_view where, bool is_signed, int bits,
                    int64_t* signed_out, uint64_t* unsigned_out) {
  auto fail = [&](std::string_view reason) {
    return Fail(TextError(text, where,
                          fmt::format("{} {}-bit integer", is_signed ? "signed" : "unsigned", bits),
                          reason));
  };
  if (text.empty()) {
    *signed_out = 0;
    *unsigned_out = 0;
    return {};
  }
  std::string_view digits = text;
  bool negative = false;
  if (is_signed && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Without this check a lone "-" would leave from_chars at the end of the text and be read as 0.
  // It also rejects a second sign, as in "+-5".
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') {
    return fail("is not a whole number");
  }
  uint64_t magnitude = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, magnitude);
  // Tested before the range, because from_chars consumes all digits even on overflow: a huge
  // number followed by "x" is reported as not whole.
  if (ptr != end) return fail("is not a whole number");
  // The largest magnitude of the type: 2^(bits-1) below zero, 2^(bits-1)-1 or 2^bits-1 above.
  uint64_t limit = is_signed ? (uint64_t{1} << (bits - 1)) - (negative ? 0 : 1)
                             : (bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1);
  // On overflow magnitude stays 0, so ec has to be checked too. For signed 8 bits, "-128" has
  // magnitude 128 and fits its limit of 128, while "128" exceeds 127.
  if (ec == std::errc::result_out_of_range || magnitude > limit) return fail("is out of range");
  *unsigned_out = magnitude;
  *signed_out = static_cast<int64_t>(negative ? 0 - magnitude : magnitude);
  return {};
}

Status ParseFloat(std::string_view text, std::string_view where, double* out) {
  if (text.empty()) {
    *out = 0;
    return {};
  }
  // from_chars does not accept a leading plus.
  std::string_view number = text.front() == '+' ? text.substr(1) : text;
  const char* end = number.data() + number.size();
  // For "1.5x" this stores 1.5 before the call fails; FromText copies the result only on success.
  auto [ptr, ec] = std::from_chars(number.data(), end, *out);
  if (number.empty() || ec != std::errc() || ptr != end) {
    return Fail(TextError(text, where, "number", "is not a number"));
  }
  return {};
}

Status ParseBool(std::string_view text, std::string_view where, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  // Matching is exact, so "tRUE" is in neither list. The empty text reads as false here, although
  // the "boolean" rule does not accept it.
  static constexpr std::string_view kFalse[] = {"", "0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view word : kTrue) {
    if (text == word) {
      *out = true;
      return {};
    }
  }
  for (std::string_view word : kFalse) {
    if (text == word) {
      *out = false;
      return {};
    }
  }
  return Fail(TextError(text, where, "boolean", "is not a boolean word"));
}

}  // namespace detail
}  // namespace tools::validation
