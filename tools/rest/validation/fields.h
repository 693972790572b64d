// How a request record declares its fields: the names under which binding finds each field in a
// JSON body, a URL query or a route path, the rules the validator checks, and the modifiers the
// sanitizer applies. The declaration sits next to the record as a static `Fields()` and lists
// each field once, by member pointer, in the record's order:
//
//   struct RequestListParams {
//     int64_t offset = 0;
//     int64_t limit = 30;
//     std::string order_by;
//     std::vector<std::string> type;
//     std::optional<bool> has_front_url;
//     std::vector<QueryFilter> filters;  // filled by the handler: not declared
//
//     static const validation::Fields<RequestListParams>& Fields() {
//       using R = RequestListParams;
//       static const validation::Fields<R> fields{
//           {"Offset", &R::offset, {.form = "offset", .binding = "min=0"}},
//           {"Limit", &R::limit, {.form = "limit", .binding = "min=1,max=250"}},
//           {"OrderBy", &R::order_by, {.form = "order_by", .binding = "omitempty,oneof=id name"}},
//           {"Type", &R::type, {.form = "type"}},
//           {"HasFrontUrl", &R::has_front_url,
//            {.form = "has_front_url", .binding = "omitempty,boolean"}},
//       };
//       return fields;
//     }
//   };
//
// The first text is the field's declared name, which "excluded_unless-custom" refers to and which
// stands in where the field has no other name. Fields that binding and validation must not see
// are simply left out of the list.
//
// Field types: std::string, bool, integers, floating point, RawJson, records that declare
// Fields() (validated field by field), std::optional<T> of these (a reference that may be absent:
// "omitempty" skips only an absent one, and an absent one fails its first rule unless that rule
// runs on absent values), and std::vector<T> of these ("dive" applies the rules after it to each
// element; elements that are records are validated field by field only under "dive"). The
// rules of a record field only decide about an absent optional one: a present record is checked
// by its own fields' rules.
//
// Rules are comma-separated names with an optional "=parameter": "required,min=1,max=250",
// "omitempty,oneof=ASC DESC", "dive,required". Each field reports only its first failing rule.
// A rule name the validator does not know aborts (tools::Panic) the first time the record's
// declaration is built.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/errors/errors.h"
#include "tools/json/json.h"

namespace tools::validation {

// The names and rules of one field, written like the tags of a record field.
struct Tags {
  std::string json;     // key in a JSON body; "-": never read from JSON
  std::string form;     // URL query parameter; "-": never read from the query
  std::string uri;      // route path parameter; "-": never read from the path
  std::string binding;  // validation rules
  std::string mod;      // sanitizer modifiers, "trim,lcase"
};

// A JSON value kept as its text, for a field whose shape the record does not fix. Absent when the
// body did not have the key; a JSON null arrives as the text "null".
struct RawJson {
  std::optional<std::string> text;
  bool operator==(const RawJson&) const = default;
};

class Schema;

// A record type that declares its fields.
template <typename T>
concept Record = requires {
  { T::Fields() } -> std::convertible_to<const Schema&>;
};

// A read-only reference to any declared record.
class RecordView {
 public:
  RecordView() = default;
  template <Record R>
  RecordView(const R& record) : record_(&record), schema_(&R::Fields()) {}  // NOLINT: implicit
  RecordView(const void* record, const Schema* schema) : record_(record), schema_(schema) {}

  const void* record() const { return record_; }
  const Schema* schema() const { return schema_; }
  explicit operator bool() const { return record_ != nullptr; }

 private:
  const void* record_ = nullptr;
  const Schema* schema_ = nullptr;
};

// A mutable reference to any declared record, for binding and sanitizing.
class RecordPtr {
 public:
  template <Record R>
  RecordPtr(R& record) : record_(&record), schema_(&R::Fields()) {}  // NOLINT: implicit
  RecordPtr(void* record, const Schema* schema) : record_(record), schema_(schema) {}

  void* record() const { return record_; }
  const Schema& schema() const { return *schema_; }
  operator RecordView() const { return RecordView(record_, schema_); }  // NOLINT: implicit

 private:
  void* record_;
  const Schema* schema_;
};

enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kRawJson, kList, kRecord };

class Value;

// Element access of a list field, one instance per element type.
class ListAccess {
 public:
  virtual ~ListAccess() = default;
  virtual size_t Size(const void* list) const = 0;
  virtual Value At(const void* list, size_t index) const = 0;
};

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

template <typename T>
constexpr bool Supported() {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, bool> || Integer<T> ||
                std::floating_point<T> || std::same_as<T, RawJson> || Record<T>) {
    return true;
  } else if constexpr (IsOptional<T>::value || IsVector<T>::value) {
    return Supported<typename T::value_type>();
  } else {
    return false;
  }
}
}  // namespace detail

// A field type that declarations accept.
template <typename T>
concept FieldType = detail::Supported<T>();

// A field's value as rules see it: a view into the record, valid while the record lives.
class Value {
 public:
  // The view of any field type; implicit so that ValidateVar takes plain values.
  template <FieldType T>
  Value(const T& value);                                               // NOLINT: implicit
  Value(std::string_view text) : kind_(Kind::kString), text_(text) {}  // NOLINT: implicit
  Value(const char* text) : Value(std::string_view(text)) {}           // NOLINT: implicit

  static Value Null() { return Value(Kind::kNull); }

  Kind kind() const { return kind_; }
  // Reached through a std::optional: absent is possible and "omitempty" skips only absent.
  bool reference() const { return reference_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  // The zero value of the type: absent, "", 0, false, an empty list, absent raw JSON.
  bool IsEmpty() const;
  // What "required" asks and "omitempty" skips without: a reference is set when present (even
  // when it holds a zero value), any other value when it is not the zero value.
  bool HasValue() const { return reference_ ? kind_ != Kind::kNull : !IsEmpty(); }

  bool AsBool() const { return bool_; }
  int64_t AsInt() const { return int_; }
  uint64_t AsUint() const { return uint_; }
  double AsFloat() const { return float_; }
  // The text of a string, or of present raw JSON.
  std::string_view AsText() const { return text_; }
  bool RawJsonPresent() const { return present_; }
  size_t ListSize() const { return list_->Size(pointer_); }
  Value ListAt(size_t index) const { return list_->At(pointer_, index); }
  RecordView AsRecord() const { return RecordView(pointer_, schema_); }

  // The value as text: the text itself, decimal numbers, "true"/"false", "" when absent.
  std::string ToText() const;

 private:
  explicit Value(Kind kind) : kind_(kind) {}

  Kind kind_ = Kind::kNull;
  bool reference_ = false;
  bool present_ = false;
  bool bool_ = false;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  std::string_view text_;
  const void* pointer_ = nullptr;
  const ListAccess* list_ = nullptr;
  const Schema* schema_ = nullptr;
};

struct RuleChain;

// One declared field, independent of its record's and its own type.
class FieldBase {
 public:
  FieldBase(std::string name, Tags tags);
  virtual ~FieldBase() = default;

  // The declared name.
  const std::string& Name() const { return name_; }
  const Tags& tags() const { return tags_; }
  // The name of the field in failure paths: the first non-empty of the json, form and uri
  // names, or the declared name when that one is "-" or none is given.
  const std::string& ValidationName() const { return validation_name_; }
  // The key under which each binding reads the field; empty when it never reads it.
  std::string_view JsonKey() const { return BindingKey(tags_.json); }
  std::string_view FormKey() const { return BindingKey(tags_.form); }
  std::string_view UriKey() const { return BindingKey(tags_.uri); }
  const RuleChain& Rules() const { return *rules_; }

  virtual Value Get(const void* record) const = 0;
  // Fills the field from a JSON value; a null leaves it untouched (an optional becomes absent).
  virtual Status DecodeJson(const nlohmann::json& json, void* record) const = 0;
  // Fills the field from the texts given for its key (at least one) in a query or a path.
  virtual Status DecodeTexts(std::span<const std::string> texts, std::string_view key,
                             void* record) const = 0;
  // The text storage of a string field (a present optional one included), for the sanitizer.
  virtual std::string* MutableText(void* record) const = 0;
  // The record held by a record field (a present optional one included).
  virtual std::optional<RecordPtr> MutableRecord(void* record) const = 0;

 private:
  std::string_view BindingKey(const std::string& tag) const;

  std::string name_;
  Tags tags_;
  std::string validation_name_;
  std::shared_ptr<const RuleChain> rules_;
};

// The declared fields of one record type.
class Schema {
 public:
  Schema(std::type_index type, std::vector<std::shared_ptr<const FieldBase>> fields);

  std::type_index Type() const { return type_; }
  std::span<const std::shared_ptr<const FieldBase>> fields() const { return fields_; }
  // The field with that declared name; null when none.
  const FieldBase* FindByName(std::string_view name) const;

 private:
  std::type_index type_;
  std::vector<std::shared_ptr<const FieldBase>> fields_;
};

template <typename R, typename T>
class MemberField;

// One entry of a declaration: declared name, member, tags.
template <typename R>
struct Field {
  template <FieldType T>
  Field(std::string name, T R::*member, Tags tags = {})
      : field(std::make_shared<const MemberField<R, T>>(std::move(name), member, std::move(tags))) {
  }

  std::shared_ptr<const FieldBase> field;
};

// The declaration of record R.
template <typename R>
class Fields : public Schema {
 public:
  Fields(std::initializer_list<Field<R>> fields) : Schema(typeid(R), Collect(fields)) {}

 private:
  static std::vector<std::shared_ptr<const FieldBase>> Collect(
      std::initializer_list<Field<R>> fields) {
    std::vector<std::shared_ptr<const FieldBase>> out;
    out.reserve(fields.size());
    for (const Field<R>& f : fields) out.push_back(f.field);
    return out;
  }
};

// Fills a record from a JSON object (the JSON binding); null leaves it untouched.
Status DecodeRecordJson(const nlohmann::json& json, RecordPtr target);

// ---------------------------------------------------------------------------------------------
// Implementation details of the templates above.

namespace detail {

template <typename T>
std::string TypeName() {
  if constexpr (std::same_as<T, std::string>) {
    return "text";
  } else if constexpr (std::same_as<T, bool>) {
    return "boolean";
  } else if constexpr (Integer<T>) {
    return fmt::format("{} {}-bit integer", std::is_signed_v<T> ? "signed" : "unsigned",
                       sizeof(T) * 8);
  } else if constexpr (std::floating_point<T>) {
    return "number";
  } else if constexpr (std::same_as<T, RawJson>) {
    return "JSON value";
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "list of " + TypeName<typename T::value_type>();
  } else {
    return "object";
  }
}

Error JsonTypeError(const nlohmann::json& json, std::string_view where, const std::string& type);
Error TextError(std::string_view text, std::string_view where, const std::string& type,
                std::string_view reason);

// Reads a whole decimal number with an optional sign (none for unsigned types); "" reads as 0.
Status ParseInteger(std::string_view text, std::string_view where, bool is_signed, int bits,
                    int64_t* signed_out, uint64_t* unsigned_out);
Status ParseFloat(std::string_view text, std::string_view where, double* out);
// One of the boolean words "1", "t", "T", "TRUE", "true", "True" and their false forms; "" is
// false.
Status ParseBool(std::string_view text, std::string_view where, bool* out);
// A number of the document that no double holds (json::Parse), wherever a field looks for a value.
Error OutOfRangeError(std::string_view number, std::string_view where);

template <typename T>
Status FromJson(const nlohmann::json& json, T& out, std::string_view where) {
  if (auto number = tools::json::OutOfRangeNumber(json)) {
    return Fail(OutOfRangeError(*number, where));
  }
  if constexpr (IsOptional<T>::value) {
    if (json.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type value{};
    if (out) value = *out;
    if (auto st = FromJson(json, value, where); !st) return st;
    out = std::move(value);
    return {};
  } else if constexpr (std::same_as<T, RawJson>) {
    out.text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return {};
  } else {
    if (json.is_null()) return {};
    if constexpr (std::same_as<T, std::string>) {
      if (!json.is_string()) return Fail(JsonTypeError(json, where, TypeName<T>()));
      out = json.get_ref<const std::string&>();
    } else if constexpr (std::same_as<T, bool>) {
      if (!json.is_boolean()) return Fail(JsonTypeError(json, where, TypeName<T>()));
      out = json.get<bool>();
    } else if constexpr (Integer<T>) {
      using L = std::numeric_limits<T>;
      if (json.is_number_unsigned()) {
        auto v = json.get<uint64_t>();
        if (v > static_cast<uint64_t>(L::max())) {
          return Fail(JsonTypeError(json, where, TypeName<T>()));
        }
        out = static_cast<T>(v);
      } else if (json.is_number_integer()) {
        auto v = json.get<int64_t>();
        if (v < static_cast<int64_t>(L::min()) ||
            (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(L::max()))) {
          return Fail(JsonTypeError(json, where, TypeName<T>()));
        }
        out = static_cast<T>(v);
      } else {
        return Fail(JsonTypeError(json, where, TypeName<T>()));
      }
    } else if constexpr (std::floating_point<T>) {
      if (!json.is_number()) return Fail(JsonTypeError(json, where, TypeName<T>()));
      out = json.get<T>();
    } else if constexpr (IsVector<T>::value) {
      if (!json.is_array()) return Fail(JsonTypeError(json, where, TypeName<T>()));
      T list;
      list.reserve(json.size());
      for (size_t i = 0; i < json.size(); ++i) {
        typename T::value_type element{};
        if (auto st = FromJson(json[i], element, fmt::format("{}[{}]", where, i)); !st) return st;
        list.push_back(std::move(element));
      }
      out = std::move(list);
    } else {
      static_assert(Record<T>);
      if (!json.is_object()) return Fail(JsonTypeError(json, where, TypeName<T>()));
      return DecodeRecordJson(json, RecordPtr(out));
    }
    return {};
  }
}

template <typename T>
Status FromText(std::string_view text, T& out, std::string_view where) {
  if constexpr (std::same_as<T, std::string>) {
    out = std::string(text);
    return {};
  } else if constexpr (std::same_as<T, bool>) {
    return ParseBool(text, where, &out);
  } else if constexpr (Integer<T>) {
    int64_t s = 0;
    uint64_t u = 0;
    auto st = ParseInteger(text, where, std::is_signed_v<T>, sizeof(T) * 8, &s, &u);
    if (st) out = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
    return st;
  } else if constexpr (std::floating_point<T>) {
    double v = 0;
    auto st = ParseFloat(text, where, &v);
    if (st) out = static_cast<T>(v);
    return st;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type value{};
    if (auto st = FromText(text, value, where); !st) return st;
    out = std::move(value);
    return {};
  } else {
    return Fail(TextError(text, where, TypeName<T>(), "cannot be read from text"));
  }
}

template <typename T>
Status FromTexts(std::span<const std::string> texts, T& out, std::string_view where) {
  if constexpr (IsVector<T>::value) {
    // One element per occurrence of the key.
    T list;
    list.reserve(texts.size());
    for (const std::string& text : texts) {
      typename T::value_type element{};
      if (auto st = FromText(text, element, where); !st) return st;
      list.push_back(std::move(element));
    }
    out = std::move(list);
    return {};
  } else {
    // A single value takes the first occurrence.
    return FromText(texts.front(), out, where);
  }
}

template <typename T>
class VectorAccess final : public ListAccess {
 public:
  size_t Size(const void* list) const override {
    return static_cast<const std::vector<T>*>(list)->size();
  }
  Value At(const void* list, size_t index) const override {
    const auto& v = *static_cast<const std::vector<T>*>(list);
    if constexpr (std::same_as<T, bool>) {
      return Value(static_cast<bool>(v[index]));
    } else {
      return Value(v[index]);
    }
  }
  static const VectorAccess& Instance() {
    static const VectorAccess access;
    return access;
  }
};

}  // namespace detail

template <FieldType T>
Value::Value(const T& value) {
  if constexpr (std::same_as<T, std::string>) {
    kind_ = Kind::kString;
    text_ = value;
  } else if constexpr (std::same_as<T, bool>) {
    kind_ = Kind::kBool;
    bool_ = value;
  } else if constexpr (detail::Integer<T> && std::is_signed_v<T>) {
    kind_ = Kind::kInt;
    int_ = value;
  } else if constexpr (detail::Integer<T>) {
    kind_ = Kind::kUint;
    uint_ = value;
  } else if constexpr (std::floating_point<T>) {
    kind_ = Kind::kFloat;
    float_ = value;
  } else if constexpr (std::same_as<T, RawJson>) {
    kind_ = Kind::kRawJson;
    present_ = value.text.has_value();
    if (present_) text_ = *value.text;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) *this = Value(*value);
    reference_ = true;
  } else if constexpr (detail::IsVector<T>::value) {
    kind_ = Kind::kList;
    pointer_ = &value;
    list_ = &detail::VectorAccess<typename T::value_type>::Instance();
  } else {
    kind_ = Kind::kRecord;
    pointer_ = &value;
    schema_ = &T::Fields();
  }
}

template <typename R, typename T>
class MemberField final : public FieldBase {
 public:
  MemberField(std::string name, T R::*member, Tags tags)
      : FieldBase(std::move(name), std::move(tags)), member_(member) {}

  Value Get(const void* record) const override { return Value(Of(record)); }

  Status DecodeJson(const nlohmann::json& json, void* record) const override {
    return detail::FromJson(json, Of(record), JsonKey());
  }

  Status DecodeTexts(std::span<const std::string> texts, std::string_view key,
                     void* record) const override {
    return detail::FromTexts(texts, Of(record), key);
  }

  std::string* MutableText(void* record) const override {
    T& value = Of(record);
    if constexpr (std::same_as<T, std::string>) {
      return &value;
    } else if constexpr (std::same_as<T, std::optional<std::string>>) {
      return value ? &*value : nullptr;
    } else {
      return nullptr;
    }
  }

  std::optional<RecordPtr> MutableRecord(void* record) const override {
    T& value = Of(record);
    if constexpr (Record<T>) {
      return RecordPtr(value);
    } else if constexpr (detail::IsOptional<T>::value) {
      if constexpr (Record<typename T::value_type>) {
        if (value) return RecordPtr(*value);
      }
      return std::nullopt;
    } else {
      return std::nullopt;
    }
  }

 private:
  const T& Of(const void* record) const { return static_cast<const R*>(record)->*member_; }
  T& Of(void* record) const { return static_cast<R*>(record)->*member_; }

  T R::*member_;
};

}  // namespace tools::validation
