/*
 * Walks a record field by field, runs each field's rule chain and gathers the failures in one map
 * keyed by path, which becomes a single ServiceError. Validate and ValidateVar both lead to
 * ValidateValue, which calls ValidateRecord for a nested record and itself for list elements under
 * dive. Record-level checks write to the same map once the fields of their record are done. The
 * table of those checks is the only shared state; mutex_ is held shared while validating and
 * exclusively while registering.
 */
#include "tools/rest/validation/validation.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "tools/rest/server_errors/server_errors.h"
#include "tools/rest/validation/rules.h"

namespace tools::validation {

void to_json(nlohmann::ordered_json& json, const ValidationErrorField& field) {
  json = nlohmann::ordered_json{{"key", field.key}, {"condition", field.condition}};
}

namespace {

constexpr std::string_view kValidationErrorMessage = "validation error";

// An empty prefix adds no dot, so the element at index 1 of a lone list gets the path "1", while
// "items" and "1" give "items.1".
std::string JoinPath(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string path;
  path.reserve(prefix.size() + 1 + name.size());
  path.append(prefix).append(".").append(name);
  return path;
}

// Failures by field path; a later failure on the same path replaces an earlier one.
using Failures = std::map<std::string, ValidationErrorField>;

class Validator final : public Interface {
 public:
  Status Validate(const Context&, RecordView record) const override {
    if (!record) return {};
    Failures failures;
    // Held for the whole walk, record-level checks included, so a check must not register another
    // one on this validator: that needs the exclusive lock.
    std::shared_lock lock(mutex_);
    ValidateRecord(record, "", failures);
    return Result(failures);
  }

  Status ValidateVar(const Context&, const Value& value, std::string_view rules) const override {
    auto chain = CompileRules(rules, "");
    Failures failures;
    std::shared_lock lock(mutex_);
    ValidateValue(value, *chain, RecordView(), "", "", failures);
    return Result(failures);
  }

  void RegisterStructValidation(StructLevelFunc check,
                                std::vector<std::type_index> types) override {
    std::unique_lock lock(mutex_);
    for (const auto& type : types) struct_checks_[type].push_back(check);
  }

 private:
  static Status Result(const Failures& failures) {
    if (failures.empty()) return {};
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    // The map is sorted by path and ordered_json keeps insertion order, so the details come out in
    // byte order: "Kind" before "extra", "items.10" before "items.2".
    for (const auto& [path, field] : failures) details[path] = field;
    return Fail(server_errors::NewServiceError(server_errors::kValidationError,
                                               std::string(kValidationErrorMessage), std::nullopt,
                                               std::move(details)));
  }

  static void Report(Failures& failures, std::string path, std::string_view rule,
                     std::string_view param) {
    ValidationErrorField field{path, std::string(rule), std::string(param)};
    failures.insert_or_assign(std::move(path), std::move(field));
  }

  void ValidateRecord(RecordView record, const std::string& prefix, Failures& failures) const {
    const Schema& schema = *record.schema();
    for (const auto& field : schema.fields()) {
      ValidateValue(field->Get(record.record()), field->Rules(), record, field->ValidationName(),
                    JoinPath(prefix, field->ValidationName()), failures);
    }
    // These run after the fields, so a failure they report on a path replaces the rule failure
    // already stored there.
    auto checks = struct_checks_.find(schema.Type());
    if (checks == struct_checks_.end()) return;
    StructLevel level(record, prefix, [&](std::string path, ValidationErrorField field) {
      failures.insert_or_assign(std::move(path), std::move(field));
    });
    for (const auto& check : checks->second) check(level);
  }

  // Runs the chain on one value; each value reports at most its first failing rule.
  void ValidateValue(const Value& value, const RuleChain& chain, RecordView parent,
                     std::string_view field_name, const std::string& path,
                     Failures& failures) const {
    if (value.IsNull()) {
      if (chain.omitempty || chain.rules.empty()) return;
      // An absent reference fails its first rule unless that rule looks at absent values.
      const CompiledRule& first = chain.rules.front();
      if (!first.def->runs_on_null) {
        Report(failures, path, first.def->name, first.param);
        return;
      }
    } else if (chain.omitempty && !value.HasValue()) {
      return;
    }
    // A present record is judged by its own fields and checks; the rules on the field that holds
    // it are not run.
    if (value.kind() == Kind::kRecord) {
      ValidateRecord(value.AsRecord(), path, failures);
      return;
    }
    for (const CompiledRule& rule : chain.rules) {
      FieldLevel level{value, rule.param, parent, field_name, rule.def->name};
      if (!rule.def->check(level)) {
        Report(failures, path, rule.def->name, rule.param);
        // Returning also skips the dive, so a list that fails its own rule gets no reports for its
        // elements.
        return;
      }
    }
    if (!chain.dive || value.IsNull()) return;
    if (value.kind() != Kind::kList) {
      throw Panic(fmt::format("dive on field {}, which is no list", field_name));
    }
    for (size_t i = 0, n = value.ListSize(); i < n; ++i) {
      // Elements keep the parent and field name of the list, so only the path tells them apart.
      ValidateValue(value.ListAt(i), *chain.dive, parent, field_name,
                    JoinPath(path, std::to_string(i)), failures);
    }
  }

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::vector<StructLevelFunc>> struct_checks_;
};

}  // namespace

void StructLevel::ReportError(std::string_view field, std::string_view tag,
                              std::string_view param) {
  // The field name is relative to the record under check: "name" reported for the record at
  // "items.1" lands on "items.1.name".
  std::string path = JoinPath(prefix_, field);
  ValidationErrorField failure{path, std::string(tag), std::string(param)};
  report_(std::move(path), std::move(failure));
}

std::unique_ptr<Interface> New() { return std::make_unique<Validator>(); }

}  // namespace tools::validation
