/*
 * Tells a client which module columns it can filter and which values a column holds at present.
 * The columns come from a fixed table, while the values are computed on each call: the registry
 * lists the matching records, and the table of field readers turns the requested field of those
 * records into values. Both tables are built on first use and then shared, and the use case itself
 * keeps nothing but a pointer to the registry.
 */
#include "src/use_cases/query_filters/query_filters.h"

namespace discovery::query_filters_use_cases {
namespace {

namespace query_filters = tools::query_filters;
using app_models::Service;
using query_filters::ColumnKind;
using query_filters::Json;

// The entity type "module": an empty table name and these columns, in this order.
const query_filters::QueryFilterInfo& ModuleColumns() {
  // Allocated once and never deleted, so the reference stays valid even while other static objects
  // are being destroyed at exit. The language makes the first initialisation thread-safe.
  static const auto* info = new query_filters::QueryFilterInfo{
      .table_name = "",
      .filtered_columns = {{"type", std::string(query_filters::kColumnTypeList)},
                           {"back_url", std::string(query_filters::kColumnTypeList)},
                           {"create_date", std::string(query_filters::kColumnTypeList)},
                           {"version", std::string(query_filters::kColumnTypeList)},
                           {"status", std::string(query_filters::kColumnTypeRange)}},
  };
  return *info;
}

class UseCase final : public Interface {
 public:
  // The registry is not owned and must outlive the use case.
  explicit UseCase(const service_registry::Interface* registry) : registry_(registry) {}

  std::vector<query_filters::QueryFilterColumnInfo> GetColumns(const UserContext&) const override {
    return ModuleColumns().filtered_columns;
  }

  // Lists the records first and extracts the values second, wrapping a failure of either step with
  // its own text. The column is resolved through ServiceColumns, which holds more fields than the
  // five that GetColumns offers.
  tools::Result<GetValuesRes> GetValues(const UserContext& ctx, std::string_view column,
                                        const std::optional<std::string>& text,
                                        const app_models::NameFilter& visible) const override {
    // Plug-in modules never contribute values.
    app_models::ListParams selection{.type = {std::string(app_models::ModuleTypeInfrastructure),
                                              std::string(app_models::ModuleTypeCore)}};
    // An empty `visible` means no restriction, so the selection then gets no name filter and the
    // empty function is never called.
    if (visible) {
      // Captures by reference, which holds because `selection` does not outlive this call. The
      // Result wrapper fits the filter's signature; this check itself reports no error.
      selection.filter = [&visible](const Service& s) {
        return tools::Result<bool>(visible(s.name));
      };
    }
    auto listed = registry_->List(ctx, selection);
    if (!listed) {
      return tools::Fail(
          tools::errors::Wrap(listed.error(), std::string(kGetPluginInfoListFailed)));
    }
    auto values = ServiceColumns().DistinctValues(listed->services, column, text);
    if (!values) {
      return tools::Fail(
          tools::errors::Wrap(values.error(), std::string(kDistinctColumnValuesFailed)));
    }
    // Counted before the move below, because the initialisers run in order and `filters` would
    // already have emptied the vector. It is the number of values returned, not of modules.
    auto total = static_cast<int64_t>(values->size());
    return GetValuesRes{.filters = std::move(*values), .total = total};
  }

 private:
  const service_registry::Interface* registry_;
};

}  // namespace

// ordered_json keeps insertion order, so "filters" is written before "total".
void to_json(nlohmann::ordered_json& json, const GetValuesRes& res) {
  json = nlohmann::ordered_json{{"filters", res.filters}, {"total", res.total}};
}

// Pairs each JSON name with a function that reads the field from a record. Times are converted to
// RFC 3339 text. A new field of Service needs an entry here before it can be looked up by name.
const query_filters::Columns<Service>& ServiceColumns() {
  static const auto* columns = new query_filters::Columns<Service>({
      {"id", ColumnKind::kFixed, [](const Service& s) { return Json(s.id); }},
      {"create_date", ColumnKind::kFixed,
       [](const Service& s) { return Json(app_models::Rfc3339(s.create_date)); }},
      {"update_date", ColumnKind::kFixed,
       [](const Service& s) { return Json(app_models::Rfc3339(s.update_date)); }},
      {"version", ColumnKind::kText, [](const Service& s) { return Json(s.version); }},
      {"display_name", ColumnKind::kText, [](const Service& s) { return Json(s.display_name); }},
      {"front_url", ColumnKind::kText, [](const Service& s) { return Json(s.front_url); }},
      {"back_url", ColumnKind::kText, [](const Service& s) { return Json(s.back_url); }},
      {"name", ColumnKind::kText, [](const Service& s) { return Json(s.name); }},
      {"type", ColumnKind::kFixed, [](const Service& s) { return Json(s.type); }},
      {"status", ColumnKind::kFixed, [](const Service& s) { return Json(s.status); }},
  });
  return *columns;
}

std::unique_ptr<Interface> NewUseCase(const service_registry::Interface* registry) {
  // Checked once here, so GetValues can use the pointer without testing it.
  if (registry == nullptr) throw tools::Panic("is nil!");
  return std::make_unique<UseCase>(registry);
}

}  // namespace discovery::query_filters_use_cases
