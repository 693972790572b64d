// GET /api/v1/query-filters/:entity_type/columns and /values: which module columns a client can
// filter and which values a column holds. The entity type in the path is not read: both answer
// for modules.
#pragma once

#include <memory>

#include "src/use_cases/query_filters/query_filters.h"
#include "tools/http/handler.h"
#include "tools/rest/rest_service/rest_service.h"

namespace discovery::query_filters_api {

class Handler {
 public:
  Handler(const tools::rest_service::Interface* rest,
          const query_filters_use_cases::Interface* use_case);
  tools::http::Task<> Columns(tools::http::Request& request, tools::http::Response& response) const;
  tools::http::Task<> Values(tools::http::Request& request, tools::http::Response& response) const;

 private:
  const tools::rest_service::Interface* rest_;
  const query_filters_use_cases::Interface* use_case_;
};

// Aborts (tools::Panic "is nil!") without a request service or a use case.
std::unique_ptr<Handler> NewHandler(const tools::rest_service::Interface* rest,
                                    const query_filters_use_cases::Interface* use_case);

}  // namespace discovery::query_filters_api
