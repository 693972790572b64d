/*
 * Answers the two query-filter reads by handing the request's user context to the use case and
 * writing the result as JSON with status 200. A failed step ends the request early with an error
 * answer from the request service. The handler borrows both of its dependencies, so they must
 * outlive it.
 */
#include "src/api/http/query_filters_api/query_filters_api.h"

#include "src/access_control/access_control.h"
#include "tools/query_filters/query_filters.h"

namespace discovery::query_filters_api {
namespace {

namespace http = tools::http;
using Json = nlohmann::ordered_json;
using tools::rest_service::WriteJson;

}  // namespace

Handler::Handler(const tools::rest_service::Interface* rest,
                 const query_filters_use_cases::Interface* use_case)
    : rest_(rest), use_case_(use_case) {}

http::Task<> Handler::Columns(http::Request& request, http::Response& response) const {
  WriteJson(response, 200, Json(use_case_->GetColumns(app_models::UserContext(request.context))));
  co_return;
}

http::Task<> Handler::Values(http::Request& request, http::Response& response) const {
  auto param = tools::query_filters::ParseColumnParam(request.query);
  if (!param) {
    rest_->ResponseError(request, response, param.error());
    co_return;
  }
  // Unlike Columns, this call also passes on what the request's token may read.
  auto values =
      use_case_->GetValues(app_models::UserContext(request.context), param->column, param->text,
                           access_control::Readable(request));
  if (!values) {
    rest_->ResponseError(request, response, values.error());
    co_return;
  }
  WriteJson(response, 200, Json(*values));
}

std::unique_ptr<Handler> NewHandler(const tools::rest_service::Interface* rest,
                                    const query_filters_use_cases::Interface* use_case) {
  // The constructor stores its pointers unchecked, so a null has to be caught here, before a
  // request dereferences it.
  if (rest == nullptr || use_case == nullptr) throw tools::Panic("is nil!");
  return std::make_unique<Handler>(rest, use_case);
}

}  // namespace discovery::query_filters_api
