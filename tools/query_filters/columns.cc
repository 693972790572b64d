#include "tools/query_filters/columns.h"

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
  if (kind_ == ColumnKind::kText && search_text_) {
    const auto* text = value.get_ptr<const Json::string_t*>();
    if (text == nullptr || text->find(*search_text_) == std::string::npos) return;
  }
  if (!seen_.insert(value).second) return;
  values_.push_back({.key = value, .value = std::move(value)});
}

}  // namespace tools::query_filters
