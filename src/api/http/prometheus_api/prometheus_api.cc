/*
 * Turns the registry's modules into target lists that Prometheus can fetch. Both handlers ask the
 * use case for the modules the caller may read, take the host and port out of each back URL, and
 * log and skip a URL that does not parse. One puts the addresses into a single group through a
 * JSON library; the other appends a labelled group per module straight to a string reserved in
 * advance. The handler object keeps only pointers to services it does not own.
 */
#include "src/api/http/prometheus_api/prometheus_api.h"

#include <iterator>

#include <fmt/compile.h>
#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "src/access_control/access_control.h"
#include "tools/json/json.h"

namespace discovery::prometheus_api {
namespace {

namespace http = tools::http;
using app_models::Service;

// The host and port of a back URL, a view of its text; empty when it names none, the parse
// error of one that does not parse.
tools::Result<std::string_view> ScrapeAddress(const Service& service) {
  auto url = boost::urls::parse_uri_reference(service.back_url);
  if (!url) return tools::Fail(tools::errors::New(url.error().message()));
  if (!url->has_authority()) return std::string_view();
  return std::string_view(url->encoded_host_and_port());
}

// One module's target group: {"targets":["host:port"],"labels":{...}}.
void AppendTargetGroup(std::string& out, const Service& service, std::string_view address) {
  namespace json = tools::json;
  // Writes its comma first, so it can only follow another label; that is why the name label below
  // is written by hand as the first one.
  auto label = [&out](std::string_view name, std::string_view value) {
    out += ',';
    json::AppendString(out, name);
    out += ':';
    json::AppendString(out, value);
  };
  out += R"({"targets":[)";
  json::AppendString(out, address);
  out += R"(],"labels":{)";
  json::AppendString(out, kMetaName);
  out += ':';
  json::AppendString(out, service.name);
  label(kMetaType, service.type);
  label(kMetaVersion, service.version);
  label(kMetaStatus, service.status);
  out += ',';
  json::AppendString(out, kMetaId);
  // Prometheus takes label values as strings only, so the id is put between quotes.
  out += R"(:")";
  fmt::format_to(std::back_inserter(out), FMT_COMPILE("{}"), service.id);
  out += '"';
  // One buffer serves all the label names: it is cut back to the prefix before each key, so "env"
  // and then "team" give "__meta_discovery_label_env" and "__meta_discovery_label_team".
  std::string name(kLabelPrefix);
  for (const auto& [key, value] : service.labels.Entries()) {
    name.resize(kLabelPrefix.size());
    name += key;
    label(name, value);
  }
  out += "}}";
}

}  // namespace

const tools::validation::Fields<RequestTargets>& RequestTargets::Fields() {
  using R = RequestTargets;
  // Built once, on the first call, and shared by all requests after that; Bind uses it to fill the
  // two lists from the query.
  static const tools::validation::Fields<R> fields{
      {"Type", &R::type, {.form = "type"}},
      {"Status", &R::status, {.form = "status"}},
  };
  return fields;
}

Handler::Handler(discovery_use_cases::Interface* use_case, const tools::logging::CtxLogger* logger,
                 const tools::rest_service::Interface* rest)
    : use_case_(use_case), logger_(logger), rest_(rest) {}

http::Task<> Handler::List(http::Request& request, http::Response& response) const {
  auto listed = use_case_->List(app_models::UserContext(request.context),
                                {.limit = kMaxTargets,
                                 .status = {std::string(app_models::status::Up)},
                                 .visible = access_control::Readable(request)});
  // This endpoint answers a failed listing with a bare 500, where the newer one sends the error
  // through `rest_`.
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
  // There is always exactly one group, so with no modules the answer is
  // [{"targets":[],"labels":null}].
  body.push_back({{"targets", std::move(targets)}, {"labels", nullptr}});
  tools::rest_service::WriteJson(response, 200, body);
}

http::Task<> Handler::Targets(http::Request& request, http::Response& response) const {
  RequestTargets input;
  if (auto bound = rest_->Bind(request, input, tools::rest_service::Binding::kQuery); !bound) {
    rest_->ResponseError(request, response, bound.error());
    co_return;
  }
  // The default is filled in after binding, so it applies only when the request names no status.
  // An empty type list is passed on as it is, and no limit is set here.
  if (input.status.empty()) input.status.emplace_back(app_models::status::Up);
  auto listed = use_case_->List(app_models::UserContext(request.context),
                                {.type = std::move(input.type),
                                 .status = std::move(input.status),
                                 .visible = access_control::Readable(request)});
  if (!listed) {
    rest_->ResponseError(request, response, listed.error());
    co_return;
  }
  // Estimates the length so that the body is normally allocated once: 2 for the brackets, 200 per
  // module for the fixed text, and 6 per label for its comma, colon and four quotes. It is no
  // bound; a longer body simply grows the string.
  size_t size = 2;
  for (const Service& service : listed->services) {
    size += 200 + service.name.size() + service.type.size() + service.version.size() +
            service.back_url.size();
    for (const auto& [key, value] : service.labels.Entries()) {
      size += kLabelPrefix.size() + key.size() + value.size() + 6;
    }
  }
  std::string body;
  body.reserve(size);
  body += '[';
  for (const Service& service : listed->services) {
    auto address = ScrapeAddress(service);
    if (!address) {
      logger_->ErrorfWithCtx(request.context, "prometheus Handler Targets Parse failed: {}",
                             address.error().Text());
      continue;
    }
    if (address->empty()) continue;
    // Looks at what has been written, not at the position in the list, because modules may be
    // skipped: if the first one is, the second must not start with a comma. If all are, the body
    // is "[]".
    if (body.size() > 1) body += ',';
    AppendTargetGroup(body, service, *address);
  }
  body += ']';
  tools::rest_service::WriteJson(response, 200, std::move(body));
}

std::unique_ptr<Handler> NewHandler(discovery_use_cases::Interface* use_case,
                                    const tools::logging::CtxLogger* logger,
                                    const tools::rest_service::Interface* rest) {
  // The constructor does not check its pointers and the handlers use them without a test, so a
  // null has to be caught here. The three objects must outlive the handler.
  if (use_case == nullptr || logger == nullptr || rest == nullptr) throw tools::Panic("is nil!");
  return std::make_unique<Handler>(use_case, logger, rest);
}

}  // namespace discovery::prometheus_api
