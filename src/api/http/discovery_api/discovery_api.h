// The registry's endpoints: lookup by name (with a live health check), the filtered module list,
// and the registration, heartbeat and deregistration of modules. Each handler binds and validates
// its input through the request service, calls the discovery use case and writes the answer;
// every error goes to the request service's error answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/app_models/models.h"
#include "src/use_cases/discovery/discovery.h"
#include "tools/http/handler.h"
#include "tools/rest/rest_service/rest_service.h"

namespace discovery::discovery_api {

struct RequestDiscovery {
  std::string name;
  static const tools::validation::Fields<RequestDiscovery>& Fields();
};

struct RequestDeregister {
  uint64_t id = 0;
  static const tools::validation::Fields<RequestDeregister>& Fields();
};

struct RequestRegister {
  std::string front_address;
  std::string back_address;
  std::string version;
  std::string name;
  std::string display_name;
  std::string type;
  int64_t heartbeat_interval = 0;
  tools::validation::RawJson labels;  // read by app_models::ParseLabels
  static const tools::validation::Fields<RequestRegister>& Fields();
};

struct RequestListParams {
  int64_t offset = 0;
  int64_t limit = 30;
  std::string order_by;
  std::string order_direction;
  std::vector<std::string> type;
  std::optional<bool> has_front_url;
  std::vector<std::string> status;
  std::string timezone;
  std::string filters_string;
  static const tools::validation::Fields<RequestListParams>& Fields();
};

// One module as clients see it, appended to `out` as JSON text: "status" is true exactly for
// "UP"; timestamps in RFC 3339 with the stored offset and up to nine fractional digits; a
// "labels" object last, only for a module that has labels.
void AppendResponseDiscovery(std::string& out, const app_models::Service& service);

// A page of the module list as clients see it: {"rows":[modules…],"total":total}, where "rows"
// is an array even when the page is empty.
void AppendResponseList(std::string& out, std::span<const app_models::Service> services,
                        int64_t total);

class Handler {
 public:
  Handler(discovery_use_cases::Interface* use_case, const tools::rest_service::Interface* rest);

  tools::http::Task<> Discovery(tools::http::Request& request,
                                tools::http::Response& response) const;
  tools::http::Task<> List(tools::http::Request& request, tools::http::Response& response) const;
  tools::http::Task<> Register(tools::http::Request& request,
                               tools::http::Response& response) const;
  tools::http::Task<> Deregister(tools::http::Request& request,
                                 tools::http::Response& response) const;
  tools::http::Task<> Heartbeat(tools::http::Request& request,
                                tools::http::Response& response) const;

 private:
  discovery_use_cases::Interface* use_case_;
  const tools::rest_service::Interface* rest_;
};

// Aborts (tools::Panic "is nil!") without a use case or a request service.
std::unique_ptr<Handler> NewHandler(discovery_use_cases::Interface* use_case,
                                    const tools::rest_service::Interface* rest);

}  // namespace discovery::discovery_api
