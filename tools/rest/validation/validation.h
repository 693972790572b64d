// The validation service: checks a record against the rules its fields declare (fields.h) and
// states every failure as a ServiceError, so that all validation failures reach clients in one
// shape:
//   - fields that break rules: "validation error" with a map from field path to the first rule
//     each field failed ({"limit": {"key": "max", "condition": "250"}});
//   - nothing else fails: a record whose rules all pass is valid.
// Field paths join the names of nested fields and list indexes with dots: "limit",
// "items.0.name".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/context/context.h"
#include "tools/errors/errors.h"
#include "tools/rest/validation/fields.h"

namespace tools::validation {

// One failed rule of one field.
struct ValidationErrorField {
  std::string field_namespace;  // the field's path; not sent to clients
  std::string key;              // the rule that failed: "required", "max", "oneof", ...
  std::string condition;        // the rule's parameter, "" for rules without one
};
// {"key": ..., "condition": ...}
void to_json(nlohmann::ordered_json& json, const ValidationErrorField& field);

// What a record-level check sees: the record, and a way to report failures on its fields.
class StructLevel {
 public:
  StructLevel(RecordView current, std::string prefix,
              std::function<void(std::string path, ValidationErrorField)> report)
      : current_(current), prefix_(std::move(prefix)), report_(std::move(report)) {}

  RecordView Current() const { return current_; }
  // The record under check as its type; aborts when it is of another type.
  template <Record R>
  const R& CurrentAs() const {
    if (current_.schema()->Type() != typeid(R)) {
      throw Panic("validation StructLevel CurrentAs: the record is of another type");
    }
    return *static_cast<const R*>(current_.record());
  }
  // Reports that the field named `field` (its name in failure paths) failed rule `tag`.
  void ReportError(std::string_view field, std::string_view tag, std::string_view param = {});

 private:
  RecordView current_;
  std::string prefix_;
  std::function<void(std::string, ValidationErrorField)> report_;
};

using StructLevelFunc = std::function<void(StructLevel&)>;

class Interface {
 public:
  virtual ~Interface() = default;

  // Checks every declared field of the record, and of the records nested in it, then the
  // record-level checks registered for each record's type.
  virtual Status Validate(const Context& ctx, RecordView record) const = 0;
  // Checks a lone value against a rule text ("required,min=1"); a failure's path is "" (or the
  // element index under "dive").
  virtual Status ValidateVar(const Context& ctx, const Value& value,
                             std::string_view rules) const = 0;
  // Adds a record-level check for records of the given types. Meant for start-up, before
  // requests are served.
  virtual void RegisterStructValidation(StructLevelFunc check,
                                        std::vector<std::type_index> types) = 0;
};

// A validator with the standard rules and the custom rules "username-custom",
// "password-custom", "excluded_unless-custom", "not_only_spaces-custom" and
// "json_not_nil-custom". Safe for use from any number of threads.
std::unique_ptr<Interface> New();

}  // namespace tools::validation
