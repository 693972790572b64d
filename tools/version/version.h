// The program's version, stored once at process start and read by the logger's fixed fields,
// the tracing resource and the service's own registration.
#pragma once

#include <string>
#include <string_view>

namespace tools::version {

// Call once at process start, before any other thread runs.
void Set(std::string version);
// The stored version; empty until Set.
const std::string& Get();
// The stored version, or "1.0.0" when none was stored.
std::string_view OrDefault();

}  // namespace tools::version
