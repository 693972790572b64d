/*
 * Checks the bearer token of each HTTP request and answers the refused ones itself. A token set is
 * read from a file and published whole, so a reload swaps it while requests in flight keep the set
 * they started with. The guard's middleware compares what a route needs with what the token
 * grants, then leaves a Grant in the request's keys. Handlers read that Grant through the free
 * functions at the end to decide name by name, since a token that may read or write only some
 * names passes the middleware too. Both stages refuse through the same code, so counter, log line
 * and answer agree.
 */
#include "src/access_control/access_control.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "tools/authentication/authentication.h"
#include "tools/rest/rest_service/rest_service.h"
#include "tools/rest/server_errors/server_errors.h"
#include "tools/text/text.h"

namespace discovery::access_control {
namespace {

namespace http = tools::http;
namespace server_errors = tools::server_errors;

// Where the guard leaves a request's Grant for its handlers.
constexpr std::string_view kGrantKey = "accessGrant";

// Refuse compares the address of this constant, not its contents, to decide on the
// WWW-Authenticate header.
constexpr server_errors::ServiceErrorKind kUnauthorized{"unauthorized", "Unauthorized", 401};
constexpr server_errors::ServiceErrorKind kForbidden{"forbidden", "Forbidden", 403};

// One row per reason. The reason's numeric value indexes both this table and the counters in
// by_reason_, so a new reason needs its row at the same position.
struct Refusal {
  std::string_view reason;  // the metric's label and the log line's
  const server_errors::ServiceErrorKind* kind;
  std::string_view message;
};
// By Guard::Reason.
constexpr Refusal kRefusals[] = {
    {"missing", &kUnauthorized, "a bearer token is required"},
    {"unknown", &kUnauthorized, "the bearer token is not known"},
    {"forbidden", &kForbidden, "the bearer token does not allow this request"},
    {"throttled", &server_errors::kTooManyRequests, "too many failed attempts from this address"},
};

// The token of an "Authorization: Bearer <token>" field; empty when there is none.
std::string_view BearerToken(const http::Request& request) {
  constexpr std::string_view kScheme = "bearer";
  auto field = request.headers.Get("Authorization");
  if (!field) return {};
  std::string_view value = tools::text::TrimOws(*field);
  // The size test comes first because it keeps the index in range: "Bearer" alone has 6 characters
  // and yields no token, while "Bearer abc" has its space at index 6 and yields "abc".
  if (value.size() <= kScheme.size() || value[kScheme.size()] != ' ' ||
      !tools::text::EqualsIgnoreAsciiCase(value.substr(0, kScheme.size()), kScheme)) {
    return {};
  }
  return tools::text::TrimOws(value.substr(kScheme.size() + 1));
}

// The peer's address without its port and brackets, viewed in the request.
std::string_view PeerAddress(const http::Request& request) {
  std::string_view address = request.remote_address;
  if (auto colon = address.rfind(':'); colon != std::string_view::npos) {
    address = address.substr(0, colon);
  }
  if (address.starts_with('[') && address.ends_with(']')) {
    address = address.substr(1, address.size() - 2);
  }
  return address;
}

bool Allows(const Token& token, Need need) {
  switch (need) {
    case Need::kNothing:
      return true;
    case Need::kReadSome:
      return token.read_some;
    case Need::kWriteSome:
      return token.write_some;
    case Need::kReadAll:
      return token.read_all;
    case Need::kWriteAll:
      return token.write_all;
  }
  return false;
}

}  // namespace

// ---- Tokens ----

bool Tokens::Stamp::operator==(const Stamp& other) const {
  // The inode tells a file replaced by a rename from the old one even when size and time agree.
  return inode == other.inode && size == other.size && modified.tv_sec == other.modified.tv_sec &&
         modified.tv_nsec == other.modified.tv_nsec;
}

// A failed stat gives nullopt, and two of these compare equal, so a file that stays absent does
// not count as changed.
std::optional<Tokens::Stamp> Tokens::StampOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return Stamp{.inode = info.st_ino, .size = info.st_size, .modified = info.st_mtim};
}

// The first read must succeed; otherwise the caller gets the error and no object, so there is a
// set to serve from the start.
tools::Result<std::unique_ptr<Tokens>> Tokens::Open(std::string path) {
  std::unique_ptr<Tokens> tokens(new Tokens(std::move(path)));
  auto read = tokens->Reload();
  if (!read) return tools::Fail(read.error());
  return tokens;
}

tools::Result<size_t> Tokens::Reload() {
  std::lock_guard lock(reload_mu_);
  // The stamp is taken before the read: a change while reading shows at the next look.
  std::optional<Stamp> stamp = StampOf(path_);
  auto set = ReadTokensFile(path_);
  // Stored even when the read failed, so ReloadIfChanged does not read the same bad file again
  // until it changes. The set in use stays as it was.
  stamp_ = stamp;
  if (!set) return tools::Fail(set.error());
  size_t size = set->size();
  current_.store(std::make_shared<const TokenSet>(std::move(*set)), std::memory_order_release);
  return size;
}

// Returns nullopt when the file is unchanged, otherwise the outcome of Reload, errors included.
// The inner block releases the lock first because Reload takes reload_mu_ itself.
std::optional<tools::Result<size_t>> Tokens::ReloadIfChanged() {
  {
    std::lock_guard lock(reload_mu_);
    if (StampOf(path_) == stamp_) return std::nullopt;
  }
  return Reload();
}

// ---- Guard ----

Guard::Guard(GuardOptions options)
    : options_(std::move(options)),
      throttle_(options_.throttle),
      failures_(
          tools::metrics::NewCounterVec({.name = std::string(kFailuresName),
                                         .help = "Requests refused by access control, by reason."},
                                        {"reason"})) {
  if (auto registered = options_.registerer->Register(failures_); !registered) {
    throw tools::Panic(registered.error().Text());
  }
  // Looking the counters up once lets Refuse increment by index, without a label lookup.
  for (size_t i = 0; i < std::size(kRefusals); ++i) {
    by_reason_[i] = &failures_->WithLabelValues({kRefusals[i].reason});
  }
}

Guard::~Guard() = default;

// The guard must be owned by a shared_ptr, because Middleware calls shared_from_this.
std::shared_ptr<Guard> NewGuard(GuardOptions options) {
  if (options.tokens == nullptr || options.logger == nullptr || !options.registerer) {
    throw tools::Panic("is nil!");
  }
  return std::make_shared<Guard>(std::move(options));
}

void Guard::Refuse(http::Request& request, http::Response& response, Reason reason,
                   Throttle::Clock::duration retry_after) const {
  const Refusal& refusal = kRefusals[static_cast<size_t>(reason)];
  by_reason_[static_cast<size_t>(reason)]->Inc();
  options_.logger->WarningfWithCtx(
      request.context, "access refused | Reason={} | Address={} | Method={} | Path={}",
      refusal.reason, PeerAddress(request), request.method, request.path);
  tools::rest_service::WriteErrorAnswer(
      request.context, server_errors::NewServiceError(*refusal.kind, std::string(refusal.message)),
      response);
  // Covers both the missing and the unknown token, which share this kind.
  if (refusal.kind == &kUnauthorized) response.headers.Set("WWW-Authenticate", "Bearer");
  if (reason == Reason::kThrottled) {
    // Rounded up so that a client is not told to return too early: 1.2 s becomes 2, and anything
    // below the minimum becomes 1.
    auto seconds = std::chrono::ceil<std::chrono::seconds>(retry_after).count();
    response.headers.Set("Retry-After", std::to_string(std::max<int64_t>(seconds, 1)));
  }
}

void Guard::Forbid(http::Request& request, http::Response& response) const {
  Refuse(request, response, Reason::kForbidden);
}

http::Middleware Guard::Middleware() const {
  // Not a coroutine: a request that passes gets the rest of the chain's own task.
  return [this, self = shared_from_this()](http::Request& request, http::Response& response,
                                           const http::Handler& next) -> http::Task<> {
    Need need = Need::kNothing;
    if (!request.route.empty()) {
      auto listed = options_.needs.find(request.route);
      // A route absent from the table demands kWriteAll, so forgetting to list one closes it to
      // lesser tokens instead of opening it.
      need = listed == options_.needs.end() ? Need::kWriteAll : listed->second;
    }
    if (need == Need::kNothing) return next(request, response);

    const auto now = Throttle::Clock::now();
    const std::string_view address = PeerAddress(request);
    // Checked before the token is looked at, so a throttled address is refused even with a valid
    // one. This refusal is not recorded as another failure.
    if (auto wait = throttle_.Refused(address, now); wait > Throttle::Clock::duration::zero()) {
      Refuse(request, response, Reason::kThrottled, wait);
      return []() -> http::Task<> { co_return; }();
    }
    std::string_view presented = BearerToken(request);
    // Holding the set keeps the token pointer below valid if a reload publishes a new set
    // meanwhile.
    std::shared_ptr<const TokenSet> set = options_.tokens->Current();
    const Token* token = presented.empty() ? nullptr : set->Find(Sha256(presented));
    if (token == nullptr) {
      // Missing and unknown tokens count against the address; a known token that lacks the right
      // does not.
      throttle_.Fail(address, now);
      Refuse(request, response, presented.empty() ? Reason::kMissing : Reason::kUnknown);
      return []() -> http::Task<> { co_return; }();
    }
    // Set before the rights check, so the log line of a forbidden request is written with the
    // token's info in its context.
    request.context = tools::context::WithValue(
        request.context, std::string(tools::authentication::kAuthenticationInfoKey), token->info);
    if (!Allows(*token, need)) {
      Refuse(request, response, Reason::kForbidden);
      return []() -> http::Task<> { co_return; }();
    }
    // The Grant's pointer addresses the token but shares ownership of the whole set, so it stays
    // valid after a reload.
    request.keys.insert_or_assign(
        std::string(kGrantKey),
        Grant{.token = std::shared_ptr<const Token>(set, token), .guard = this});
    return next(request, response);
  };
}

// ---- What handlers ask ----

const Grant* GrantOf(const http::Request& request) {
  auto found = request.keys.find(kGrantKey);
  return found == request.keys.end() ? nullptr : std::any_cast<Grant>(&found->second);
}

// Without a grant, as on a route that needs nothing, names are not restricted.
bool MayRead(const http::Request& request, std::string_view name) {
  const Grant* grant = GrantOf(request);
  return grant == nullptr || grant->token->May(Access::kRead, name);
}

bool MayWrite(const http::Request& request, std::string_view name) {
  const Grant* grant = GrantOf(request);
  return grant == nullptr || grant->token->May(Access::kWrite, name);
}

// The filter owns a share of the token, so it may outlive the request. An empty one spares tokens
// that read everything the check per name.
app_models::NameFilter Readable(const http::Request& request) {
  const Grant* grant = GrantOf(request);
  if (grant == nullptr || grant->token->read_all) return {};
  return [token = grant->token](std::string_view name) { return token->May(Access::kRead, name); };
}

app_models::NameCheck WriteCheck(const http::Request& request) {
  const Grant* grant = GrantOf(request);
  if (grant == nullptr || grant->token->write_all) return {};
  return [token = grant->token](std::string_view name) -> tools::Status {
    if (token->May(Access::kWrite, name)) return {};
    return tools::Fail(Forbidden());
  };
}

const tools::Error& Forbidden() {
  static const tools::Error error =
      tools::errors::New("access_control the token may not change it");
  return error;
}

// For handlers that find a name out of the token's reach after the middleware let the request
// through. It needs the Grant to reach the guard, hence the panic without one.
void Forbid(http::Request& request, http::Response& response) {
  const Grant* grant = GrantOf(request);
  if (grant == nullptr) throw tools::Panic("access_control Forbid without a grant");
  grant->guard->Forbid(request, response);
}

}  // namespace discovery::access_control
