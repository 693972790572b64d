// GET /api/v1/discovery/events: the registry's changes as server-sent events, one event per
// registration, status change and deregistration, each with the change's index as its
// identifier, so that a client that reconnects with Last-Event-ID misses nothing the change
// feed still holds.
//
//   auto events = events_api::NewHandler(&feed, &rest_service);
//   v1.GET("/discovery/events", [&](auto& request, auto& response) {
//     return events->Events(request, response);
//   });
//
// The stream starts at the current index (no backlog) unless the client names the last event it
// saw (the Last-Event-ID header, or ?lastEventId= on a browser's first request): then every
// change after it follows first, or, when the feed no longer holds them, one "reset" event
// (identifier: the current index, data {}) that tells the client to list again. A comment goes
// out after every 15 s without an event; the stream ends when the client goes or the server
// stops. With access control, a module's events go only to a token that may read the module.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "src/watch/watch.h"
#include "tools/http/handler.h"
#include "tools/rest/rest_service/rest_service.h"

namespace discovery::events_api {

inline constexpr std::string_view kRegisterEvent = "register";
inline constexpr std::string_view kStatusEvent = "status";
inline constexpr std::string_view kDeregisterEvent = "deregister";
inline constexpr std::string_view kResetEvent = "reset";

struct Options {
  // Silence after which a keep-alive comment is written.
  std::chrono::milliseconds keep_alive{15000};
};

// The event name of a change.
std::string_view EventName(watch::ChangeKind kind);
// The event's data: the module as a lookup answers it, with "removed":true last for a record
// that left the store. One line.
std::string ChangeData(const watch::Change& change);

class Handler {
 public:
  Handler(watch::ChangeFeed* feed, const tools::rest_service::Interface* rest, Options options);

  tools::http::Task<> Events(tools::http::Request& request, tools::http::Response& response) const;

 private:
  tools::http::Task<> Stream(tools::http::Request& request, tools::http::ResponseStream& out,
                             uint64_t after, bool resume) const;

  watch::ChangeFeed* feed_;
  const tools::rest_service::Interface* rest_;
  const Options options_;
};

// Aborts (tools::Panic "is nil!") without a feed or a request service.
std::unique_ptr<Handler> NewHandler(watch::ChangeFeed* feed,
                                    const tools::rest_service::Interface* rest,
                                    Options options = {});

}  // namespace discovery::events_api
