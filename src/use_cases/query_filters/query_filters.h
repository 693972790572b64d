// The query-filter use case: which columns of modules a client can filter, and which values a
// column holds among the infrastructure and core modules.
//
//   auto use_case = query_filters_use_cases::NewUseCase(registry.get());
//   auto columns = use_case->GetColumns(ctx);                 // the five module columns
//   auto values = use_case->GetValues(ctx, "version", "1.");  // {"filters": [...], "total": n}
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/app_models/models.h"
#include "src/service_registry/service_registry.h"
#include "tools/errors/errors.h"
#include "tools/query_filters/columns.h"

namespace discovery::query_filters_use_cases {

using app_models::UserContext;

inline constexpr std::string_view kGetPluginInfoListFailed =
    "plugin_use_cases useCase GetValues GetPluginInfoList failed";
inline constexpr std::string_view kDistinctColumnValuesFailed =
    "plugin_use_cases useCase GetValues distinctColumnValues failed";

struct GetValuesRes {
  std::vector<tools::query_filters::QueryFilterValueInfo> filters;
  int64_t total = 0;
};
// {"filters": [...], "total": n}
void to_json(nlohmann::ordered_json& json, const GetValuesRes& res);

class Interface {
 public:
  virtual ~Interface() = default;
  virtual std::vector<tools::query_filters::QueryFilterColumnInfo> GetColumns(
      const UserContext& ctx) const = 0;
  // The values among the modules that `visible` lets through (all when it is empty).
  virtual tools::Result<GetValuesRes> GetValues(const UserContext& ctx, std::string_view column,
                                                const std::optional<std::string>& text,
                                                const app_models::NameFilter& visible) const = 0;
};

// The fields of a module by JSON name, with their JSON form.
const tools::query_filters::Columns<app_models::Service>& ServiceColumns();

// Aborts (tools::Panic "is nil!") without a registry.
std::unique_ptr<Interface> NewUseCase(const service_registry::Interface* registry);

}  // namespace discovery::query_filters_use_cases
