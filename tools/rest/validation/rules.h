// The rules a field's binding tag names: the standard ones (required, gt, min, max, oneof,
// boolean, with omitempty and dive shaping the chain) and the system's custom ones.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/rest/validation/fields.h"

namespace tools::validation {

inline constexpr std::string_view kUsernameCustom = "username-custom";
inline constexpr std::string_view kPasswordCustom = "password-custom";
inline constexpr std::string_view kExcludedUnlessCustom = "excluded_unless-custom";
inline constexpr std::string_view kNotOnlySpacesCustom = "not_only_spaces-custom";
inline constexpr std::string_view kJsonNotNilCustom = "json_not_nil-custom";

// What a rule sees of the field under test.
struct FieldLevel {
  const Value& value;
  std::string_view param;
  RecordView parent;  // the record that holds the field; empty for a lone value
  std::string_view field_name;
  std::string_view rule;
};

struct RuleDef {
  std::string_view name;
  bool (*check)(const FieldLevel&);
  // Whether the rule runs on an absent reference; otherwise an absent reference fails it unrun.
  bool runs_on_null;
};

struct CompiledRule {
  const RuleDef* def;
  std::string param;
};

struct RuleChain {
  bool omitempty = false;
  std::vector<CompiledRule> rules;
  std::unique_ptr<const RuleChain> dive;  // what "dive" applies to each element
};

// Null when the validator has no rule of that name.
const RuleDef* FindRule(std::string_view name);

// Parses a rule text; aborts (Panic) on a rule name the validator does not know, naming `field`.
std::shared_ptr<const RuleChain> CompileRules(std::string_view text, std::string_view field);

// Unicode white space, as the text rules and the sanitizer read it.
bool IsSpace(char32_t rune);
// The code point at `pos` of UTF-8 text, advancing `pos`; a byte that starts no valid sequence
// reads as U+FFFD and advances by one.
char32_t NextRune(std::string_view text, size_t& pos);

}  // namespace tools::validation
