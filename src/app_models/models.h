// The records that the registry's layers hand to each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/app_models/labels.h"
#include "src/app_models/module_type.h"
#include "tools/context/context.h"
#include "tools/errors/errors.h"
#include "tools/user_context/user_context.h"

namespace discovery::app_models {

using Time = std::chrono::system_clock::time_point;

// A module's availability.
using Status = std::string;
namespace status {
inline constexpr std::string_view Up = "UP";            // registered, beat or passed a health check
inline constexpr std::string_view Down = "DOWN";        // deregistered
inline constexpr std::string_view Unknown = "UNKNOWN";  // missed a heartbeat or failed a check
}  // namespace status

// The registry's record of one module. Field names are the JSON names that list queries order
// and filter by.
struct Service {
  uint64_t id = 0;  // given by the store on every upsert; 0 until stored
  Time create_date{};
  Time update_date{};
  std::string version;
  std::string display_name;
  std::string front_url;
  std::string back_url;
  std::string name;  // the module's unique key
  ModuleType type;
  Status status;
  int64_t heartbeat_interval = 0;  // seconds; 0 means the registry's default
  Labels labels;                   // replaced by each registration

  bool operator==(const Service&) const = default;
};

// Selection, ordering and paging of a list query.
struct ListParams {
  int64_t offset = 0;
  int64_t limit = 0;             // 0: no limit
  std::string order_by;          // one of the ten JSON names, any letter case
  std::string order_direction;   // "ASC", "DESC", or empty for no ordering
  std::vector<ModuleType> type;  // when not empty: only these types
  std::optional<bool> has_front_url;
  std::vector<Status> status;  // when not empty: only these statuses
  // When set: only the records it keeps, tested after the selection above and before ordering
  // and paging, so the total counts every match. An error it returns ends the list with it.
  std::function<tools::Result<bool>(const Service&)> filter;
};

// Processor and memory figures that a module reports.
struct StatDesc {
  double cpu = 0;
  double memory = 0;
};

struct StatGateway {
  double cpu = 0;
  double memory = 0;
  double network_avg_time = 0;
  double ws_connections = 0;
  double network_success_request = 0;
  double network_failed_request = 0;
  double network_total_request = 0;
};

// The request scope that every registry and store operation receives: the toolkit's wrapper
// of a request context.
using UserContext = tools::user_context::UserContext;

// Which modules a caller may see, by name; an empty function lets every module through. Lists
// test it before ordering and paging, so totals count only what the caller may see.
using NameFilter = std::function<bool(std::string_view name)>;
// Whether a caller may change the module of that name, asked once the name is known (a
// deregistration by identifier learns it from the store); its error ends the operation. An empty
// function allows every change.
using NameCheck = std::function<tools::Status(std::string_view name)>;

// The one value that says no such module is stored; recognised by identity (errors::Is).
const tools::Error& ServiceNotExist();

// A point in time as clients read it: RFC 3339 in the server's zone, with its offset ("Z" for
// UTC) and up to nine fractional digits of the second, trailing zeros dropped.
std::string Rfc3339(Time time);
// The same text appended to `out`, for writers of larger texts.
void AppendRfc3339(std::string& out, Time time);

// Each thread keeps the zone's offsets that Rfc3339 looked up, per hour of UTC. A process that
// changes its zone (sets TZ and calls tzset()) calls this afterwards, and every thread then looks
// the offsets up again.
void LocalZoneChanged();

}  // namespace discovery::app_models
