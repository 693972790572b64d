#include "src/use_cases/discovery/discovery.h"

#include <ctime>
#include <optional>
#include <variant>

#include "tools/context/context.h"
#include "tools/query_filters/columns.h"
#include "tools/rest/server_errors/server_errors.h"

namespace discovery::discovery_use_cases {
namespace {

namespace asio = boost::asio;
namespace query_filters = tools::query_filters;
namespace server_errors = tools::server_errors;
using app_models::Service;

// White space at both ends removed (ASCII blanks, tabs, line ends, form feeds).
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A `create_date` bound as the filter gives it: a calendar day (days since 1970-01-01) or a
// time of day (nanoseconds since midnight).
struct Day {
  int64_t days;
};
struct TimeOfDay {
  int64_t nanoseconds;
};
using DateBound = std::variant<std::monostate, Day, TimeOfDay>;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Exactly `n` decimal digits at `text[at]`.
std::optional<unsigned> Digits(std::string_view text, size_t at, size_t n) {
  unsigned value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "YYYY-MM-DD" (a real date) or "HH:MM:SS"; anything else gives no bound.
DateBound ParseDateBound(std::string_view text) {
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    auto y = Digits(text, 0, 4), m = Digits(text, 5, 2), d = Digits(text, 8, 2);
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y && m && d && *m >= 1 && *m <= 12 && *d >= 1 &&
        *d <= kDays[*m - 1] + (*m == 2 && IsLeap(*y) ? 1 : 0)) {
      return Day{DaysFromCivil(*y, *m, *d)};
    }
    return {};
  }
  if (text.size() == 8 && text[2] == ':' && text[5] == ':') {
    auto h = Digits(text, 0, 2), m = Digits(text, 3, 2), s = Digits(text, 6, 2);
    if (h && m && s && *h < 24 && *m < 60 && *s < 60) {
      return TimeOfDay{((int64_t{*h} * 60 + *m) * 60 + *s) * 1'000'000'000};
    }
  }
  return {};
}

// The creation time's calendar day and time of day in the server's zone, where it was stored.
struct LocalTime {
  int64_t days;
  int64_t nanoseconds_of_day;
};
LocalTime Local(app_models::Time time) {
  auto since_epoch = time.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  int64_t fraction =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  return {DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                        static_cast<unsigned>(tm.tm_mday)),
          ((int64_t{tm.tm_hour} * 60 + tm.tm_min) * 60 + tm.tm_sec) * 1'000'000'000 + fraction};
}

// "ge" / "le" on the creation time with the filter's first value; other operators pass.
bool PassesCreateDate(const Service& service, const query_filters::QueryFilter& filter) {
  const bool ge = filter.op == query_filters::kOperatorGe;
  if (!ge && filter.op != query_filters::kOperatorLe) return true;
  const std::string* first =
      filter.values.empty() ? nullptr : std::get_if<std::string>(&filter.values.front());
  if (first == nullptr) return false;  // a null or a number names no time
  DateBound bound = ParseDateBound(*first);
  LocalTime local = Local(service.create_date);
  if (const Day* day = std::get_if<Day>(&bound)) {
    return ge ? local.days >= day->days : local.days <= day->days;
  }
  if (const TimeOfDay* time = std::get_if<TimeOfDay>(&bound)) {
    return ge ? local.nanoseconds_of_day >= time->nanoseconds
              : local.nanoseconds_of_day <= time->nanoseconds;
  }
  // Neither: the bound is the year 1, before every creation time.
  return ge;
}

// The text fields by JSON name; the identifier and the two dates hold no text, so no filter
// value is ever equal to them.
const std::string* TextField(const Service& s, std::string_view column) {
  if (column == "version") return &s.version;
  if (column == "display_name") return &s.display_name;
  if (column == "front_url") return &s.front_url;
  if (column == "back_url") return &s.back_url;
  if (column == "name") return &s.name;
  if (column == "type") return &s.type;
  if (column == "status") return &s.status;
  return nullptr;
}

bool IsColumn(std::string_view column) {
  return column == "id" || column == "create_date" || column == "update_date" ||
         TextField(Service{}, column) != nullptr;
}

// Whether `value` is the text `field` (null and numbers are never equal to a field).
bool EqualsText(const query_filters::Value& value, const std::string* field) {
  const std::string* text = std::get_if<std::string>(&value);
  return text != nullptr && field != nullptr && *text == *field;
}

class UseCase final : public Interface {
 public:
  UseCase(service_registry::Interface* registry, std::chrono::nanoseconds health_check_timeout)
      : registry_(registry), health_check_timeout_(health_check_timeout) {}

  tools::Result<uint64_t> Register(const UserContext& ctx,
                                   const ServiceRegisterRequest& request) override {
    Service service{
        .version = std::string(TrimSpace(request.version)),
        .display_name = request.display_name,
        .front_url = request.front_address,
        .back_url = request.back_address,
        .name = request.name,
        .type = request.service_type,
        .status = std::string(app_models::status::Up),
        .heartbeat_interval = request.heartbeat_interval,
    };
    auto id = registry_->Register(ctx, service);
    if (!id) return tools::Fail(tools::errors::Wrap(id.error(), std::string(kRegisterFailed)));
    return id;
  }

  tools::Status Heartbeat(const UserContext& ctx, std::string_view name) override {
    return Mapped(registry_->Heartbeat(ctx, name), kHeartbeatFailed);
  }

  tools::Status Deregister(const UserContext& ctx, uint64_t id) override {
    return Mapped(registry_->Deregister(ctx, id), kDeregisterFailed);
  }

  asio::awaitable<tools::Result<Service>> Discovery(UserContext ctx, std::string name) override {
    auto found = registry_->GetByName(ctx, name);
    if (!found) {
      co_return tools::Fail(
          tools::errors::Wrap(found.error(), std::string(kDiscoveryGetByNameFailed)));
    }
    // The probe is bounded: a module that accepts the connection and never answers fails its
    // check after the time-out instead of holding the request.
    auto [bounded, cancel] = tools::context::WithTimeout(ctx, health_check_timeout_);
    tools::Status checked = co_await registry_->PerformHealthCheck(UserContext(bounded), *found);
    cancel();
    if (!checked) {
      co_return tools::Fail(
          tools::errors::Wrap(checked.error(), std::string(kDiscoveryHealthCheckFailed)));
    }
    co_return found;
  }

  tools::Result<ListResult> List(const UserContext& ctx, const ListParams& params) override {
    app_models::ListParams selection{
        .offset = params.offset,
        .limit = params.limit,
        .order_by = params.order_by,
        .order_direction = params.order_direction,
        .type = params.type,
        .has_front_url = params.has_front_url,
        .status = params.status,
    };
    bool filtered = !params.filters.empty();
    if (filtered) {
      selection.filter = [&filters = params.filters](const Service& s) -> tools::Result<bool> {
        for (const auto& filter : filters) {
          auto passes = Passes(s, filter);
          if (!passes || !*passes) return passes;
        }
        return true;
      };
    }
    auto listed = registry_->List(ctx, selection);
    if (!listed) {
      // Only the filter fails here: the ordering was validated where the request came in.
      if (filtered) {
        return tools::Fail(tools::errors::Wrap(listed.error(), std::string(kListFilterFailed)));
      }
      return tools::Fail(listed.error());
    }
    return ListResult{.services = std::move(listed->services), .total = listed->total};
  }

 private:
  // "service not exist" anywhere in the chain becomes the 400 answer; everything else is wrapped,
  // so the registry's own 404 answers reach the client unchanged.
  static tools::Status Mapped(tools::Status status, std::string_view failed) {
    if (status) return status;
    const tools::Error& error = status.error();
    if (tools::errors::Is(error, app_models::ServiceNotExist())) {
      return tools::Fail(server_errors::NewServiceError(
          server_errors::kBadRequest, std::string(kServiceNotExist),
          error.Cause() ? std::optional<tools::Error>(*error.Cause()) : std::nullopt));
    }
    return tools::Fail(tools::errors::Wrap(error, std::string(failed)));
  }

  service_registry::Interface* const registry_;
  const std::chrono::nanoseconds health_check_timeout_;
};

}  // namespace

tools::Result<bool> Passes(const Service& service, const query_filters::QueryFilter& filter) {
  const std::string_view column = filter.column;
  if (!IsColumn(column)) return tools::Fail(query_filters::ColumnNotFoundError());
  const bool eq = filter.op == query_filters::kOperatorEq;
  const bool ne = filter.op == query_filters::kOperatorNe;
  if (column == "type" || column == "status") {
    const std::string* field = TextField(service, column);
    for (const auto& value : filter.values) {
      const std::string* text = std::get_if<std::string>(&value);
      if (text == nullptr) continue;  // a null or a number matches neither way
      if (eq && *text == *field) return true;
      if (ne && *text != *field) return true;
    }
    return false;
  }
  if (column == "create_date") return PassesCreateDate(service, filter);
  if (!eq && !ne) return false;
  const std::string* field = TextField(service, column);
  bool equal = false;
  for (const auto& value : filter.values) equal = equal || EqualsText(value, field);
  return eq ? equal : !equal;
}

std::unique_ptr<Interface> NewUseCase(service_registry::Interface* registry,
                                      std::chrono::nanoseconds health_check_timeout) {
  if (registry == nullptr) throw tools::Panic("is nil!");
  return std::make_unique<UseCase>(registry, health_check_timeout);
}

}  // namespace discovery::discovery_use_cases
