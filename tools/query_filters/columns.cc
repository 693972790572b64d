#include "tools/query_filters/columns.h"

#include <string.h>

#include "tools/rest/server_errors/server_errors.h"

namespace tools::query_filters {

Error ColumnNotFoundError() {
  return server_errors::NewServiceError(server_errors::kNotFound, std::string(kColumnNotFound));
}

void to_json(Json& json, const QueryFilterColumnInfo& info) {
  json = Json{{"name", info.name}, {"type", info.type}};
}

void to_json(Json& json, const QueryFilterValueInfo& info) {
  json = Json{{"key", info.key}, {"value", info.value}};
}

DistinctValueList::DistinctValueList(ColumnKind kind, std::optional<std::string> search_text)
    : kind_(kind), search_text_(std::move(search_text)) {}

void DistinctValueList::Add(Json value) {
  // Each distinct value is searched once, and in time linear in its length (glibc's memmem):
  // ten thousand modules of one long version against a long search text cost one search, not
  // ten thousand searches of length times length.
  if (!seen_.insert(value).second) return;
  if (kind_ == ColumnKind::kText && search_text_) {
    const auto* text = value.get_ptr<const Json::string_t*>();
    if (text == nullptr ||
        ::memmem(text->data(), text->size(), search_text_->data(), search_text_->size()) == nullptr) {
      return;
    }
  }
  values_.push_back({.key = value, .value = std::move(value)});
}

}  // namespace tools::query_filters
