// Attribute values of spans, events and resources.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tools::tracing {

using AttributeValue = std::variant<bool, int64_t, double, std::string>;

struct KeyValue {
  std::string key;
  AttributeValue value;

  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

// Attributes in the order they were first set; a key appears once.
using Attributes = std::vector<KeyValue>;

// The value under `key`, or null.
const AttributeValue* FindAttribute(const Attributes& attributes, std::string_view key);
AttributeValue* FindAttribute(Attributes& attributes, std::string_view key);
// Sets `key` to `value`, replacing an earlier value in place.
void SetAttribute(Attributes& attributes, std::string key, AttributeValue value);

// The value as text: strings as they are, numbers in decimal, booleans as true/false.
std::string AttributeText(const AttributeValue& value);

}  // namespace tools::tracing
