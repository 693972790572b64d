/*
 * Turns HTTP requests into calls of the discovery use case and its results into JSON answers. The
 * Fields tables tell the request service where each input member comes from and which rules it
 * must meet. A handler binds its input, applies the caller's access rights, calls the use case and
 * writes the answer, leaving with an error answer at the first step that fails. Deregister differs
 * in that it knows only an identifier, so its access check travels into the use case. Lookup and
 * list answers are appended straight to a reserved string, while the short answers to registration
 * and deregistration go through a JSON document.
 */
#include "src/api/http/discovery_api/discovery_api.h"

#include <iterator>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "src/access_control/access_control.h"
#include "tools/json/json.h"
#include "tools/query_filters/query_filters.h"
#include "tools/rest/server_errors/server_errors.h"

namespace discovery::discovery_api {
namespace {

namespace http = tools::http;
namespace json = tools::json;
namespace rest_service = tools::rest_service;
using app_models::Service;
using Json = nlohmann::ordered_json;

// A module's text fields in the order its answer gives them, each with the text before it.
constexpr std::pair<std::string_view, std::string Service::*> kTextFields[] = {
    {R"(,"front_url":)", &Service::front_url},       {R"(,"back_url":)", &Service::back_url},
    {R"(,"version":)", &Service::version},           {R"(,"name":)", &Service::name},
    {R"(,"display_name":)", &Service::display_name}, {R"(,"type":)", &Service::type},
};

// Room for a module's answer: its keys, number, timestamps and status take less than 250
// bytes, and escapes rarely lengthen its texts.
size_t TextSizeHint(const Service& service) {
  size_t size = 250;
  // The result only sizes a reservation. A text that grows through escaping makes the string
  // reallocate but does not change the answer.
  for (const auto& [key, field] : kTextFields) size += (service.*field).size();
  // The 6 covers a label's four quotes, its colon and a comma: "env" with "prod" takes 3 + 4 + 6 =
  // 13 bytes.
  for (const auto& [key, value] : service.labels.Entries()) size += key.size() + value.size() + 6;
  return size;
}

// A module's labels as a JSON object, in key order.
void AppendLabels(std::string& out, const app_models::Labels& labels) {
  // The separator also records whether anything has been written: it opens the object before the
  // first label and is a comma from then on.
  char separator = '{';
  for (const auto& [key, value] : labels.Entries()) {
    out += separator;
    separator = ',';
    json::AppendString(out, key);
    out += ':';
    json::AppendString(out, value);
  }
  // A separator that is still '{' means that the loop never ran, so both braces are written here;
  // otherwise only the closing one is due.
  out += separator == '{' ? std::string_view("{}") : std::string_view("}");
}

}  // namespace

const tools::validation::Fields<RequestDiscovery>& RequestDiscovery::Fields() {
  using R = RequestDiscovery;
  // Built on the first call and kept from then on, so the returned reference stays valid between
  // requests. The other tables work the same way.
  static const tools::validation::Fields<R> fields{
      {"Name", &R::name, {.uri = "name", .binding = "required"}},
  };
  return fields;
}

const tools::validation::Fields<RequestDeregister>& RequestDeregister::Fields() {
  using R = RequestDeregister;
  // The rule gt=0 turns away an identifier of 0, which is also the value the member starts with.
  static const tools::validation::Fields<R> fields{
      {"ID", &R::id, {.uri = "id", .binding = "required,gt=0"}},
  };
  return fields;
}

const tools::validation::Fields<RequestRegister>& RequestRegister::Fields() {
  using R = RequestRegister;
  // The JSON names differ from the members for the two addresses: "front_url" fills front_address
  // and "back_url" fills back_address. Labels are only captured as raw JSON here; Register parses
  // them afterwards.
  static const tools::validation::Fields<R> fields{
      {"FrontAddress", &R::front_address, {.json = "front_url"}},
      {"BackAddress", &R::back_address, {.json = "back_url"}},
      {"Version", &R::version, {.json = "version"}},
      {"Name", &R::name, {.json = "name"}},
      {"DisplayName", &R::display_name, {.json = "display_name"}},
      {"Type", &R::type, {.json = "type"}},
      {"HeartbeatInterval", &R::heartbeat_interval, {.json = "heartbeat_interval"}},
      {"Labels", &R::labels, {.json = "labels"}},
  };
  return fields;
}

const tools::validation::Fields<RequestListParams>& RequestListParams::Fields() {
  using R = RequestListParams;
  // The preset limit of 30 lies within its range of 1 to 250, so a query without a limit passes.
  // The sort members start out empty, which is not among their allowed words, so they need
  // omitempty to be optional.
  static const tools::validation::Fields<R> fields{
      {"Offset", &R::offset, {.form = "offset", .binding = "min=0"}},
      {"Limit", &R::limit, {.form = "limit", .binding = "min=1,max=250"}},
      {"OrderBy",
       &R::order_by,
       {.form = "order_by",
        .binding = "omitempty,oneof=id create_date update_date version display_name front_url "
                   "back_url name type status"}},
      {"OrderDirection",
       &R::order_direction,
       {.form = "order_direction", .binding = "omitempty,oneof=ASC DESC"}},
      {"Type", &R::type, {.form = "type"}},
      {"HasFrontUrl", &R::has_front_url, {.form = "has_front_url", .binding = "omitempty,boolean"}},
      {"Status", &R::status, {.form = "status"}},
      {"Timezone", &R::timezone, {.form = "timezone"}},
      {"FiltersString", &R::filters_string, {.form = "q"}},
  };
  return fields;
}

void AppendResponseDiscovery(std::string& out, const Service& service) {
  // The answers of the lookup and the list are the service's most frequent texts; they are
  // written straight into the body in the order and form nlohmann's writer gave them.
  out += R"({"id":)";
  fmt::format_to(std::back_inserter(out), FMT_COMPILE("{}"), service.id);
  // Timestamps go between literal quotes without escaping, since RFC 3339 text holds no character
  // that JSON would have to escape.
  out += R"(,"create_date":")";
  app_models::AppendRfc3339(out, service.create_date);
  out += R"(","update_date":")";
  app_models::AppendRfc3339(out, service.update_date);
  // Closes the quote of update_date by itself, because the entries of kTextFields begin with their
  // comma and not with a quote.
  out += '"';
  for (const auto& [key, field] : kTextFields) {
    out += key;
    json::AppendString(out, service.*field);
  }
  out += R"(,"status":)";
  out += service.status == app_models::status::Up ? std::string_view("true")
                                                  : std::string_view("false");
  if (!service.labels.Empty()) {
    out += R"(,"labels":)";
    AppendLabels(out, service.labels);
  }
  out += '}';
}

void AppendResponseList(std::string& out, std::span<const Service> services, int64_t total) {
  out += R"({"rows":[)";
  for (size_t i = 0; i < services.size(); ++i) {
    if (i != 0) out += ',';
    AppendResponseDiscovery(out, services[i]);
  }
  out += R"(],"total":)";
  // The total comes from the caller and is independent of the rows: an empty page past the end of
  // 12 modules gives {"rows":[],"total":12}.
  fmt::format_to(std::back_inserter(out), FMT_COMPILE("{}"), total);
  out += '}';
}

// Both pointers are borrowed and must outlive the handler. They are checked for null in
// NewHandler, not here.
Handler::Handler(discovery_use_cases::Interface* use_case, const rest_service::Interface* rest)
    : use_case_(use_case), rest_(rest) {}

http::Task<> Handler::Discovery(http::Request& request, http::Response& response) const {
  RequestDiscovery input;
  if (auto bound = rest_->BindUri(request, input); !bound) {
    rest_->ResponseError(request, response, bound.error());
    co_return;
  }
  // Before the probe: a module the caller may not read is never called on its behalf.
  if (!access_control::MayRead(request, input.name)) {
    access_control::Forbid(request, response);
    co_return;
  }
  auto found = co_await use_case_->Discovery(app_models::UserContext(request.context), input.name);
  if (!found) {
    rest_->ResponseError(request, response, found.error());
    co_return;
  }
  std::string body;
  // Reserving before the append lets a typical answer be written with a single allocation.
  body.reserve(TextSizeHint(*found));
  AppendResponseDiscovery(body, *found);
  rest_service::WriteJson(response, 200, std::move(body));
}

// Nothing is awaited here, because the use case's List returns its result directly. The co_return
// statements in the error branches are what make this function a coroutine, so at least one has to
// remain.
http::Task<> Handler::List(http::Request& request, http::Response& response) const {
  RequestListParams input;
  if (auto bound = rest_->Bind(request, input, rest_service::Binding::kQuery); !bound) {
    rest_->ResponseError(request, response, bound.error());
    co_return;
  }
  // The filter text is parsed together with the time zone of the same query, and before the use
  // case is called, so a malformed filter is answered without touching the registry.
  auto filters = tools::query_filters::ParseFilters(input.filters_string, input.timezone,
                                                    tools::query_filters::Encoding::kCompressed);
  if (!filters) {
    rest_->ResponseError(request, response, filters.error());
    co_return;
  }
  // Access rights go in as the visible member, and no row is checked after the call, so the use
  // case has to apply them. The parsed filters are moved in and must not be read afterwards.
  auto listed = use_case_->List(app_models::UserContext(request.context),
                                {
                                    .offset = input.offset,
                                    .limit = input.limit,
                                    .order_by = input.order_by,
                                    .order_direction = input.order_direction,
                                    .type = input.type,
                                    .has_front_url = input.has_front_url,
                                    .status = input.status,
                                    .filters = std::move(*filters),
                                    .visible = access_control::Readable(request),
                                });
  if (!listed) {
    rest_->ResponseError(request, response, listed.error());
    co_return;
  }
  // The frame around the rows takes 20 characters, which leaves 12 of the 32 for the digits of the
  // total.
  size_t size = 32;
  for (const Service& service : listed->services) size += TextSizeHint(service);
  std::string body;
  body.reserve(size);
  AppendResponseList(body, listed->services, listed->total);
  rest_service::WriteJson(response, 200, std::move(body));
}

http::Task<> Handler::Register(http::Request& request, http::Response& response) const {
  RequestRegister input;
  if (auto bound = rest_->Bind(request, input, rest_service::Binding::kJson); !bound) {
    rest_->ResponseError(request, response, bound.error());
    co_return;
  }
  // A request without labels skips ParseLabels and goes on with a default-constructed result.
  auto labels = input.labels.text ? app_models::ParseLabels(*input.labels.text)
                                  : tools::Result<app_models::Labels>();
  if (!labels) {
    // The parser's error is wrapped as a bad request that keeps its text, so the client learns
    // what is wrong with its labels.
    rest_->ResponseError(request, response,
                         tools::server_errors::NewServiceError(tools::server_errors::kBadRequest,
                                                               labels.error().Text()));
    co_return;
  }
  // The check needs the bound name, so it follows the binding, and it comes before the use case so
  // that a refused caller registers nothing.
  if (!access_control::MayWrite(request, input.name)) {
    access_control::Forbid(request, response);
    co_return;
  }
  // Arguments of an awaited call are named, never temporaries of the await's expression: GCC 12
  // may destroy such temporaries twice.
  app_models::UserContext ctx(request.context);
  // As a named local it lives in the coroutine's frame for as long as Register is suspended. The
  // labels are moved into it and are not used again.
  const discovery_use_cases::ServiceRegisterRequest registration{
      .front_address = input.front_address,
      .back_address = input.back_address,
      .version = input.version,
      .name = input.name,
      .display_name = input.display_name,
      .service_type = input.type,
      .heartbeat_interval = input.heartbeat_interval,
      .labels = *std::move(labels),
  };
  auto id = co_await use_case_->Register(ctx, registration);
  if (!id) {
    rest_->ResponseError(request, response, id.error());
    co_return;
  }
  rest_service::WriteJson(response, 200, Json{{"uuid", *id}});
}

http::Task<> Handler::Deregister(http::Request& request, http::Response& response) const {
  RequestDeregister input;
  if (auto bound = rest_->BindUri(request, input); !bound) {
    rest_->ResponseError(request, response, bound.error());
    co_return;
  }
  // The name that the identifier belongs to is checked once the registry has found it.
  app_models::UserContext ctx(request.context);
  // The check is handed over instead of being called here, because the request carries only an
  // identifier and the rights go by name.
  const app_models::NameCheck check = access_control::WriteCheck(request);
  if (auto done = co_await use_case_->Deregister(ctx, input.id, check); !done) {
    // A refusal comes back as an ordinary error of the use case. It is picked out here so that the
    // client gets the same answer as from the other handlers.
    if (tools::errors::Is(done.error(), access_control::Forbidden())) {
      access_control::Forbid(request, response);
    } else {
      rest_->ResponseError(request, response, done.error());
    }
    co_return;
  }
  rest_service::WriteJson(response, 200, Json{{"id", input.id}});
}

// Reuses RequestDiscovery, since the name in the path is its whole input, but asks for the right
// to write where the lookup asks for the right to read.
http::Task<> Handler::Heartbeat(http::Request& request, http::Response& response) const {
  RequestDiscovery input;
  if (auto bound = rest_->BindUri(request, input); !bound) {
    rest_->ResponseError(request, response, bound.error());
    co_return;
  }
  if (!access_control::MayWrite(request, input.name)) {
    access_control::Forbid(request, response);
    co_return;
  }
  app_models::UserContext ctx(request.context);
  if (auto done = co_await use_case_->Heartbeat(ctx, input.name); !done) {
    rest_->ResponseError(request, response, done.error());
    co_return;
  }
  response.status = 200;  // no body and no content type
}

std::unique_ptr<Handler> NewHandler(discovery_use_cases::Interface* use_case,
                                    const rest_service::Interface* rest) {
  // Fails when the handler is built, so a missing dependency shows up at once and not as a null
  // access during a request.
  if (use_case == nullptr || rest == nullptr) throw tools::Panic("is nil!");
  return std::make_unique<Handler>(use_case, rest);
}

}  // namespace discovery::discovery_api
