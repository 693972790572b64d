/*
 * Looks up, sets and prints attributes held as a sequence of key-value pairs. Lookup is a linear
 * scan that returns the first match or null, and SetAttribute relies on it to avoid adding a key
 * twice.
 */
#include "tools/tracing/attributes.h"

#include <fmt/format.h>

#include <algorithm>

namespace tools::tracing {

const AttributeValue* FindAttribute(const Attributes& attributes, std::string_view key) {
  auto it = std::find_if(attributes.begin(), attributes.end(),
                         [&](const KeyValue& kv) { return kv.key == key; });
  return it == attributes.end() ? nullptr : &it->value;
}

AttributeValue* FindAttribute(Attributes& attributes, std::string_view key) {
  // std::as_const selects the const overload; without it this function would call itself forever.
  // Casting const away is sound because the caller's attributes are not const.
  return const_cast<AttributeValue*>(FindAttribute(std::as_const(attributes), key));
}

void SetAttribute(Attributes& attributes, std::string key, AttributeValue value) {
  // An existing value is replaced in place, so the attribute keeps its position; a new key goes to
  // the end.
  if (AttributeValue* existing = FindAttribute(attributes, key)) {
    *existing = std::move(value);
  } else {
    attributes.push_back({std::move(key), std::move(value)});
  }
}

std::string AttributeText(const AttributeValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

}  // namespace tools::tracing
