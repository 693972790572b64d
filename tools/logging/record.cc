/*
 * Looks up and sets fields by binary search over key-sorted lists, and builds a record's line on
 * first demand.
 */
#include "tools/logging/record.h"

#include <algorithm>

namespace tools::logging {
namespace {

template <typename List>
auto LowerBound(List& fields, std::string_view key) {
  return std::lower_bound(fields.begin(), fields.end(), key,
                          [](const Field& field, std::string_view k) { return field.key < k; });
}

}  // namespace

void SetField(Fields& fields, std::string_view key, std::string value) {
  auto it = LowerBound(fields, key);
  if (it != fields.end() && it->key == key) {
    it->value = std::move(value);
    return;
  }
  // Inserting at the lower bound keeps the list sorted, which each later search relies on.
  fields.insert(it, Field{std::string(key), std::move(value)});
}

const std::string* FindField(const Fields& fields, std::string_view key) {
  auto it = LowerBound(fields, key);
  return it != fields.end() && it->key == key ? &it->value : nullptr;
}

const std::string* Record::Find(std::string_view key) const {
  if (const std::string* value = FindField(added_, key)) return value;
  return FindField(fields_, key);
}

Result<std::string_view> Record::Bytes() {
  if (!formatted_) {
    line_.reserve(256);
    // The status is kept even on failure, so a failing chain runs once and later calls return the
    // same error instead of appending to a partial line.
    formatted_ = formatter_.Format(*this, line_);
  }
  if (!*formatted_) return Fail(formatted_->error());
  return std::string_view(line_);
}

}  // namespace tools::logging
