#include "src/use_cases/discovery/discovery.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <unordered_set>
#include <variant>

#include "tools/context/context.h"
#include "tools/query_filters/columns.h"
#include "tools/rest/server_errors/server_errors.h"
#include "tools/text/text.h"

namespace discovery::discovery_use_cases {
namespace {

namespace asio = boost::asio;
namespace query_filters = tools::query_filters;
namespace server_errors = tools::server_errors;
using app_models::Service;

// A `create_date` bound as the filter gives it: a calendar day (days since 1970-01-01), a time
// of day (nanoseconds since midnight), or none.
struct DateBound {
  enum Kind { kNone, kDay, kTimeOfDay } kind = kNone;
  int64_t value = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysSinceEpoch(std::chrono::year_month_day date) {
  return std::chrono::sys_days(date).time_since_epoch().count();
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

// "YYYY-MM-DD" (a real date) or "HH:MM:SS"; anything else gives no bound.
DateBound ParseDateBound(std::string_view text) {
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    auto y = Digits(text, 0, 4), m = Digits(text, 5, 2), d = Digits(text, 8, 2);
    if (!y || !m || !d) return {};
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*y)),
                                           std::chrono::month(*m), std::chrono::day(*d)};
    if (date.ok()) return {DateBound::kDay, DaysSinceEpoch(date)};
    return {};
  }
  if (text.size() == 8 && text[2] == ':' && text[5] == ':') {
    auto h = Digits(text, 0, 2), m = Digits(text, 3, 2), s = Digits(text, 6, 2);
    if (h && m && s && *h < 24 && *m < 60 && *s < 60) {
      return {DateBound::kTimeOfDay, ((int64_t{*h} * 60 + *m) * 60 + *s) * 1'000'000'000};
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
  return {DaysSinceEpoch({std::chrono::year(tm.tm_year + 1900),
                          std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                          std::chrono::day(static_cast<unsigned>(tm.tm_mday))}),
          ((int64_t{tm.tm_hour} * 60 + tm.tm_min) * 60 + tm.tm_sec) * 1'000'000'000 + fraction};
}

// The columns of Service by JSON name, as the filters treat them.
enum class ColumnKind {
  kUnknown,
  kChoice,      // "type", "status": a value may equal the field or differ from it
  kCreateDate,  // bounded below or above by a calendar day or a time of day
  kText,        // other text fields: equal to one of the values, or to none
  kNoText,      // "id", "update_date": no text value is ever equal to them
};
struct ColumnOf {
  ColumnKind kind;
  const std::string Service::*field = nullptr;
};
ColumnOf FindColumn(std::string_view column) {
  if (column == "type") return {ColumnKind::kChoice, &Service::type};
  if (column == "status") return {ColumnKind::kChoice, &Service::status};
  if (column == "create_date") return {ColumnKind::kCreateDate};
  if (column == "id" || column == "update_date") return {ColumnKind::kNoText};
  if (column == "version") return {ColumnKind::kText, &Service::version};
  if (column == "display_name") return {ColumnKind::kText, &Service::display_name};
  if (column == "front_url") return {ColumnKind::kText, &Service::front_url};
  if (column == "back_url") return {ColumnKind::kText, &Service::back_url};
  if (column == "name") return {ColumnKind::kText, &Service::name};
  return {ColumnKind::kUnknown};
}

enum class Op { kEq, kNe, kGe, kLe, kOther };
Op OpOf(std::string_view op) {
  if (op == query_filters::kOperatorEq) return Op::kEq;
  if (op == query_filters::kOperatorNe) return Op::kNe;
  if (op == query_filters::kOperatorGe) return Op::kGe;
  if (op == query_filters::kOperatorLe) return Op::kLe;
  return Op::kOther;
}

class UseCase final : public Interface {
 public:
  UseCase(service_registry::Interface* registry, std::chrono::nanoseconds health_check_timeout)
      : registry_(registry), health_check_timeout_(health_check_timeout) {}

  asio::awaitable<tools::Result<uint64_t>> Register(
      const UserContext& ctx, const ServiceRegisterRequest& request) override {
    Service service{
        .version = std::string(tools::text::TrimSpace(request.version)),
        .display_name = request.display_name,
        .front_url = request.front_address,
        .back_url = request.back_address,
        .name = request.name,
        .type = request.service_type,
        .status = std::string(app_models::status::Up),
        .heartbeat_interval = request.heartbeat_interval,
        .labels = request.labels,
    };
    auto id = co_await registry_->Register(ctx, service);
    if (!id) co_return tools::Fail(tools::errors::Wrap(id.error(), std::string(kRegisterFailed)));
    co_return id;
  }

  asio::awaitable<tools::Status> Heartbeat(const UserContext& ctx, std::string_view name) override {
    co_return Mapped(co_await registry_->Heartbeat(ctx, name), kHeartbeatFailed);
  }

  asio::awaitable<tools::Status> Deregister(const UserContext& ctx, uint64_t id,
                                            const app_models::NameCheck& check) override {
    co_return Mapped(co_await registry_->Deregister(ctx, id, check), kDeregisterFailed);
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
    std::optional<Filters> filters;
    if (filtered) filters.emplace(params.filters);
    if (filtered || params.visible) {
      selection.filter = [&filters, &visible = params.visible](const Service& s) {
        if (visible && !visible(s.name)) return tools::Result<bool>(false);
        return filters ? filters->Passes(s) : tools::Result<bool>(true);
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

struct Filters::Condition {
  ColumnKind kind;
  const std::string Service::*field;
  Op op;
  // The text values, each once; null and numbers equal no field.
  std::unordered_set<std::string_view> texts;
  // "create_date" with "ge" or "le": the first value's bound, and whether that value is a text.
  DateBound bound;
  bool bound_is_text = false;

  explicit Condition(const query_filters::QueryFilter& filter) {
    ColumnOf column = FindColumn(filter.column);
    kind = column.kind;
    field = column.field;
    op = OpOf(filter.op);
    if ((kind == ColumnKind::kChoice || kind == ColumnKind::kText) &&
        (op == Op::kEq || op == Op::kNe)) {
      texts.reserve(filter.values.size());
      for (const auto& value : filter.values) {
        if (const auto* text = std::get_if<std::string>(&value)) texts.insert(*text);
      }
    }
    if (kind == ColumnKind::kCreateDate && !filter.values.empty()) {
      if (const auto* first = std::get_if<std::string>(&filter.values.front())) {
        bound_is_text = true;
        bound = ParseDateBound(*first);
      }
    }
  }

  tools::Result<bool> Passes(const Service& s) const {
    switch (kind) {
      case ColumnKind::kUnknown:
        return tools::Fail(query_filters::ColumnNotFoundError());
      case ColumnKind::kChoice:
        // "ne" passes when some value differs from the field: any field differs from one of two
        // distinct values.
        if (op == Op::kEq) return texts.contains(s.*field);
        if (op == Op::kNe)
          return texts.size() > 1 || (texts.size() == 1 && !texts.contains(s.*field));
        return false;
      case ColumnKind::kText:
        if (op == Op::kEq) return texts.contains(s.*field);
        if (op == Op::kNe) return !texts.contains(s.*field);
        return false;
      case ColumnKind::kNoText:
        return op == Op::kNe;
      case ColumnKind::kCreateDate:
        return PassesCreateDate(s);
    }
    return false;
  }

  // "ge" / "le" on the creation time with the first value; other operators pass.
  bool PassesCreateDate(const Service& s) const {
    const bool ge = op == Op::kGe;
    if (!ge && op != Op::kLe) return true;
    if (!bound_is_text) return false;               // a null or a number names no time
    if (bound.kind == DateBound::kNone) return ge;  // the year 1, before every creation time
    LocalTime local = Local(s.create_date);
    int64_t at = bound.kind == DateBound::kDay ? local.days : local.nanoseconds_of_day;
    return ge ? at >= bound.value : at <= bound.value;
  }
};

Filters::Filters(std::span<const query_filters::QueryFilter> filters) {
  for (const auto& filter : filters) {
    conditions_.emplace_back(filter);
    // A record that reaches an unknown column ends the list with an error, so none reaches
    // the conditions after it.
    if (conditions_.back().kind == ColumnKind::kUnknown) break;
  }
}
Filters::~Filters() = default;
Filters::Filters(Filters&&) noexcept = default;

tools::Result<bool> Filters::Passes(const Service& service) const {
  for (const Condition& condition : conditions_) {
    auto passes = condition.Passes(service);
    if (!passes || !*passes) return passes;
  }
  return true;
}

tools::Result<bool> Passes(const Service& service, const query_filters::QueryFilter& filter) {
  return Filters(std::span(&filter, 1)).Passes(service);
}

std::unique_ptr<Interface> NewUseCase(service_registry::Interface* registry,
                                      std::chrono::nanoseconds health_check_timeout) {
  if (registry == nullptr) throw tools::Panic("is nil!");
  return std::make_unique<UseCase>(registry, health_check_timeout);
}

}  // namespace discovery::discovery_use_cases
