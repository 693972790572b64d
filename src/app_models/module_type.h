// The kinds of platform modules. A module may send any text as its type; these five are the ones
// the platform defines and the API document lists.
#pragma once

#include <string>
#include <string_view>

namespace discovery::app_models {

using ModuleType = std::string;

inline constexpr std::string_view ModuleTypeInfrastructure = "infrastructure";
inline constexpr std::string_view ModuleTypeCore = "core";
inline constexpr std::string_view ModuleTypePluginSql = "plugin_sql";
inline constexpr std::string_view ModuleTypePluginFile = "plugin_file";
inline constexpr std::string_view ModuleTypePluginApi = "plugin_api";

}  // namespace discovery::app_models
