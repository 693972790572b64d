// The records that the registry's layers hand to each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/context/context.h"
#include "tools/errors/errors.h"
#include "tools/remote/discovery_client/module_type.h"

namespace discovery::app_models {

using tools::discovery_client::ModuleType;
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

// The request scope that every registry and store operation receives.
class UserContext {
 public:
  explicit UserContext(tools::Context context) : context_(std::move(context)) {}

  std::optional<tools::Context::Clock::time_point> Deadline() const { return context_.Deadline(); }
  std::optional<tools::Error> Err() const { return context_.Err(); }
  const std::any* Value(std::string_view key) const { return context_.Value(key); }
  const tools::Context& Context() const { return context_; }

 private:
  tools::Context context_;
};

// The one value that says no such module is stored; recognised by identity (errors::Is).
const tools::Error& ServiceNotExist();

}  // namespace discovery::app_models
