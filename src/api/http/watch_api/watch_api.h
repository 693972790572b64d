// Conditional and held reads of the registry's lists: a read route wrapped here answers with the
// registry's change index (kIndexHeader) and an ETag of its body, answers 304 without a body to
// an If-None-Match of the current tag, and with "?index=N" holds the request while N is the
// current index, until the answer would change or the wait ends.
//
// "Would change" compares fingerprints of the answer: its body without the update dates, which
// heartbeats move without moving the index. Waiters of the same query (route, query without
// index and wait, credentials) at the same index share one evaluation. A lookup waiter is woken
// only by a change of its own name.
//
//   watch_api::Watch watch({.feed = &feed, .rest = &rest, .max_waiters = 10'000});
//   router.GET("/api/v1/discovery", watch.Wrap(list_handler, watch_api::Selection::kList));
//   router.GET("/api/v1/discovery/:name", watch.Wrap(lookup, watch_api::Selection::kName));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "src/watch/watch.h"
#include "tools/http/handler.h"
#include "tools/rest/rest_service/rest_service.h"

namespace discovery::watch_api {

// The registry's change index as the answer was read.
inline constexpr std::string_view kIndexHeader = "X-Discovery-Index";
// Appended to the route of a held request, so that the request-duration histogram keeps held
// requests apart from the plain ones.
inline constexpr std::string_view kHeldRouteSuffix = " (held)";
// The 400 messages of malformed parameters, and the 429 message beyond max_waiters.
inline constexpr std::string_view kBadIndex = "index is not a whole number from 0 up";
inline constexpr std::string_view kBadWait =
    "wait is not a duration such as 30s, 1m30s, 500ms or a number of seconds";
inline constexpr std::string_view kTooManyWaiters = "too many held requests; try again later";

// What decides that a waiter may skip a change without evaluating its query.
enum class Selection {
  kList,  // any change may alter the answer
  kName,  // only a change of the record named by the route's ":name"
};

struct Options {
  watch::ChangeFeed* feed = nullptr;
  const tools::rest_service::Interface* rest = nullptr;
  int64_t max_waiters = 10'000;  // held requests at once; beyond, 429
  std::chrono::milliseconds max_wait = std::chrono::minutes(5);  // also the default wait
  // A number in [0, 1) for the random extra wait (up to a sixteenth of the wait), which spreads
  // the returns of waiters that came together; random when empty.
  std::function<double()> jitter;
};

class Watch {
 public:
  // Aborts (tools::Panic "is nil!") without a feed or a request service.
  explicit Watch(Options options);
  ~Watch();

  // `inner` with the index header, the ETag, 304 and held requests. `inner` answers 200 with a
  // JSON body; any other answer passes through with the index header only.
  tools::http::Handler Wrap(tools::http::Handler inner, Selection selection) const;

  int64_t Held() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// A fast 64-bit hash of a body, as the ETag's text ("\"<16 hexadecimal digits>\"").
std::string BodyTag(std::string_view body);
// A wait as a client writes it: seconds ("30"), or numbers with units h, m, s, ms in that order
// ("1m30s", "500ms"). std::nullopt when it is neither.
std::optional<std::chrono::milliseconds> ParseWait(std::string_view text);

}  // namespace discovery::watch_api
