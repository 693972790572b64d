#include "src/api/http/prometheus_api/prometheus_api.h"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "src/access_control/access_control.h"
#include "tools/rest/rest_service/rest_service.h"

namespace discovery::prometheus_api {

namespace http = tools::http;

Handler::Handler(discovery_use_cases::Interface* use_case, const tools::logging::CtxLogger* logger)
    : use_case_(use_case), logger_(logger) {}

http::Task<> Handler::List(http::Request& request, http::Response& response) const {
  auto listed =
      use_case_->List(app_models::UserContext(request.context),
                      {.limit = kMaxTargets,
                       .status = {std::string(app_models::status::Up)},
                       .visible = access_control::Readable(request)});
  if (!listed) {
    response.status = 500;
    co_return;
  }
  nlohmann::ordered_json targets = nlohmann::ordered_json::array();
  for (const app_models::Service& service : listed->services) {
    auto url = boost::urls::parse_uri_reference(service.back_url);
    if (!url) {
      logger_->ErrorfWithCtx(request.context, "prometheus Handler List Parse failed: {}",
                             url.error().message());
      continue;
    }
    // The authority's host with its port; none without an authority.
    targets.push_back(url->has_authority() ? std::string(url->encoded_host_and_port()) : "");
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  body.push_back({{"targets", std::move(targets)}, {"labels", nullptr}});
  tools::rest_service::WriteJson(response, 200, body);
}

std::unique_ptr<Handler> NewHandler(discovery_use_cases::Interface* use_case,
                                    const tools::logging::CtxLogger* logger) {
  if (use_case == nullptr || logger == nullptr) throw tools::Panic("is nil!");
  return std::make_unique<Handler>(use_case, logger);
}

}  // namespace discovery::prometheus_api
