#include "tools/http/via.h"

namespace tools::http {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Whether one Via field value has an entry received by `received_by`. Comments, which may hold
// commas, are skipped with their nesting.
bool ValueNames(std::string_view value, std::string_view received_by) {
  size_t i = 0;
  const size_t n = value.size();
  while (i < n) {
    // One entry: protocol, blanks, received-by, then anything up to the next comma outside a
    // comment.
    while (i < n && (IsBlank(value[i]) || value[i] == ',')) ++i;
    while (i < n && !IsBlank(value[i]) && value[i] != ',') ++i;  // protocol
    while (i < n && IsBlank(value[i])) ++i;
    const size_t start = i;
    while (i < n && !IsBlank(value[i]) && value[i] != ',' && value[i] != '(') ++i;
    if (EqualsIgnoreCase(value.substr(start, i - start), received_by)) return true;
    int depth = 0;
    for (; i < n && (depth > 0 || value[i] != ','); ++i) {
      if (value[i] == '\\' && depth > 0) {
        ++i;  // a quoted character of a comment
      } else if (value[i] == '(') {
        ++depth;
      } else if (value[i] == ')' && depth > 0) {
        --depth;
      }
    }
  }
  return false;
}

}  // namespace

bool ViaNames(const Headers& headers, std::string_view received_by) {
  if (received_by.empty()) return false;
  for (const auto& [name, value] : headers.Fields()) {
    if (EqualsIgnoreCase(name, kVia) && ValueNames(value, received_by)) return true;
  }
  return false;
}

}  // namespace tools::http
