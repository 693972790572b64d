// Access control of the HTTP API with bearer tokens (off unless auth.enabled).
//
// `Tokens` holds the token set of the tokens file and swaps in a new one when the file is read
// again; requests read the current set without a lock. `Guard` is the layer of the middleware
// chain that checks every request against what its route needs:
//
//   auto guard = access_control::NewGuard({.tokens = tokens, .logger = &logger,
//                                          .registerer = factory.Registerer(),
//                                          .needs = {{"/api/health-check", Need::kNothing}}});
//   router.Use(guard->Middleware());
//
// A request without a token, or with one the set does not hold, is answered 401 (with
// "WWW-Authenticate: Bearer"); a token that the route's need does not allow, 403; an address
// that failed too often, 429. The token's record becomes the request's authentication record, so
// that every log line of the request carries its "userId". Handlers then check the one module a
// request names (MayRead, MayWrite) and show lists only what the token may read (Readable).
#pragma once

#include <sys/types.h>
#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/access_control/throttle.h"
#include "src/access_control/tokens.h"
#include "src/app_models/models.h"
#include "tools/http/handler.h"
#include "tools/logging/logger.h"
#include "tools/metrics/metrics.h"

namespace discovery::access_control {

// What a route needs of a request's token, before its handler looks at the module it names.
enum class Need {
  kNothing,    // no token asked for (the health check, the API document)
  kReadSome,   // read on some module: lookups and lists, which show only what the token reads
  kWriteSome,  // write on some module: registration, heartbeats and deregistration
  kReadAll,    // read on every module (prefix ""): the metrics
  kWriteAll,   // write on every module: every route not named otherwise
};

// Failed attempts in /metrics_v2, by "reason": missing, unknown, forbidden, throttled.
inline constexpr std::string_view kFailuresName = "discovery_auth_failures_total";

// The tokens file's current token set.
class Tokens {
 public:
  // Reads the file; fails when it is missing or does not parse.
  static tools::Result<std::unique_ptr<Tokens>> Open(std::string path);

  std::shared_ptr<const TokenSet> Current() const {
    return current_.load(std::memory_order_acquire);
  }
  // Reads the file again and puts its tokens in place; when it does not parse, the tokens stay as
  // they were and the error says why. Returns the number of tokens read.
  tools::Result<size_t> Reload();
  // Reload, when the file's inode, size or modification time differ from those of the last read;
  // nothing when they do not.
  std::optional<tools::Result<size_t>> ReloadIfChanged();
  const std::string& path() const { return path_; }

 private:
  struct Stamp {
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    bool operator==(const Stamp& other) const;
  };
  explicit Tokens(std::string path) : path_(std::move(path)) {}
  static std::optional<Stamp> StampOf(const std::string& path);

  const std::string path_;
  std::atomic<std::shared_ptr<const TokenSet>> current_;
  std::mutex reload_mu_;
  std::optional<Stamp> stamp_;  // of the file as last read, under reload_mu_
};

struct GuardOptions {
  const Tokens* tokens = nullptr;
  const tools::logging::CtxLogger* logger = nullptr;       // refusals, at warning level
  std::shared_ptr<tools::metrics::Registerer> registerer;  // the failures counter
  // By route pattern ("/api/v1/discovery/:name"). A route not listed needs kWriteAll; a path that
  // matches no route needs nothing and is answered 404.
  std::map<std::string, Need, std::less<>> needs;
  Throttle::Options throttle;
};

class Guard;
// Aborts (Panic "is nil!") without tokens, logger or registerer.
std::shared_ptr<Guard> NewGuard(GuardOptions options);

// What a request's token allows, as the guard left it for the handlers.
struct Grant {
  std::shared_ptr<const Token> token;  // keeps its token set alive
  const Guard* guard = nullptr;
};

class Guard : public std::enable_shared_from_this<Guard> {
 public:
  explicit Guard(GuardOptions options);
  ~Guard();
  // The layer; it keeps the guard alive.
  tools::http::Middleware Middleware() const;
  // Answers 403 for a request whose token does not allow what it asks, and counts and logs it
  // like every refusal.
  void Forbid(tools::http::Request& request, tools::http::Response& response) const;

 private:
  enum class Reason { kMissing, kUnknown, kForbidden, kThrottled };
  void Refuse(tools::http::Request& request, tools::http::Response& response, Reason reason,
              Throttle::Clock::duration retry_after = {}) const;

  GuardOptions options_;
  mutable Throttle throttle_;
  std::shared_ptr<tools::metrics::CounterVec> failures_;
  tools::metrics::Counter* by_reason_[4] = {};
};

// The grant of a request that the guard let through; null when access control is off.
const Grant* GrantOf(const tools::http::Request& request);
// Whether the request's token may read or change the module `name`; true when access control
// is off.
bool MayRead(const tools::http::Request& request, std::string_view name);
bool MayWrite(const tools::http::Request& request, std::string_view name);
// The modules that the request's token may read, for a list; empty (all) when access control is
// off or the token reads every module.
app_models::NameFilter Readable(const tools::http::Request& request);
// A check that fails with Forbidden() for a module that the request's token may not change;
// empty when access control is off or the token changes every module.
app_models::NameCheck WriteCheck(const tools::http::Request& request);
// The error of WriteCheck, recognised by identity (errors::Is).
const tools::Error& Forbidden();
// Answers 403 through the request's guard (see Guard::Forbid).
void Forbid(tools::http::Request& request, tools::http::Response& response);

}  // namespace discovery::access_control
