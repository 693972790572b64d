// The body of a module's registration as the end-to-end tests send it: a "core" module named
// `name` (also its display name), version 1.0.0, reached at `back_url`.
//
//   auto reply = Fetch(address, "POST", "/api/module/v1/discovery", headers,
//                      RegistrationBody("billing", module.BackUrl()).dump());
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace discovery::testing {

inline nlohmann::json RegistrationBody(const std::string& name, const std::string& back_url,
                                       int heartbeat_interval = 600) {
  return {{"name", name},       {"display_name", name}, {"type", "core"},
          {"version", "1.0.0"}, {"back_url", back_url}, {"heartbeat_interval", heartbeat_interval}};
}

}  // namespace discovery::testing
