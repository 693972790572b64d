// The lookup and list answers as the service once built them, an ordered_json document and then
// its text: the reference of the answer tests, and the former way in the benchmarks. The
// timestamps' writer is a parameter, so that a benchmark can pair it with the former one.
//
//   EXPECT_EQ(written, discovery_api::DocumentListText(page, total));
#pragma once

#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "src/app_models/models.h"

namespace discovery::discovery_api {

using TimeText = std::string (*)(app_models::Time);

inline nlohmann::ordered_json Document(const app_models::Service& service,
                                       TimeText time_text = app_models::Rfc3339) {
  return nlohmann::ordered_json{
      {"id", service.id},
      {"create_date", time_text(service.create_date)},
      {"update_date", time_text(service.update_date)},
      {"front_url", service.front_url},
      {"back_url", service.back_url},
      {"version", service.version},
      {"name", service.name},
      {"display_name", service.display_name},
      {"type", service.type},
      {"status", service.status == app_models::status::Up},
  };
}

inline std::string DocumentText(const nlohmann::ordered_json& document) {
  return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

inline std::string DocumentListText(std::span<const app_models::Service> services, int64_t total,
                                    TimeText time_text = app_models::Rfc3339) {
  auto rows = nlohmann::ordered_json::array();
  for (const app_models::Service& service : services) rows.push_back(Document(service, time_text));
  return DocumentText(nlohmann::ordered_json{{"rows", std::move(rows)}, {"total", total}});
}

}  // namespace discovery::discovery_api
