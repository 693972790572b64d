// Server-sent events: the text/event-stream encoding of the pieces a streamed answer
// (Response::stream) writes, and the event identifier a reconnecting client resumes from.
//
//   PrepareSseResponse(response);
//   std::optional<std::string> resume = LastEventId(request);  // header, or ?lastEventId=
//   response.stream = [](http::ResponseStream& out) -> http::Task<> {
//     co_await out.Write(EncodeSseEvent({.event = "status", .id = "42", .data = R"({"a":1})"}));
//     co_await out.Write(EncodeSseComment("keep-alive"));
//   };
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/http/message.h"

namespace tools::http {

inline constexpr std::string_view kEventStreamContentType = "text/event-stream";
inline constexpr std::string_view kLastEventIdHeader = "Last-Event-ID";
// The query parameter that carries the identifier on a first request, where a browser's
// EventSource cannot set the header.
inline constexpr std::string_view kLastEventIdParameter = "lastEventId";

struct SseEvent {
  std::string_view event;  // empty: none (a client dispatches it as "message")
  std::string_view id;     // empty: none
  // Each line (ended by CRLF, LF or CR) becomes a `data:` line; the client joins them with LF.
  std::string_view data;
};

// The event's fields and the blank line that dispatches it. Line breaks and NULs in the event
// name or identifier are dropped: they would end the field or make the client ignore it.
std::string EncodeSseEvent(const SseEvent& event);

// A comment (":" lines, one per line of `text`) and a blank line: clients ignore it, so it
// serves to keep idle connections and the proxies on their way open.
std::string EncodeSseComment(std::string_view text);

// Sets the content type and asks caches and buffering proxies to pass the events on at once.
void PrepareSseResponse(Response& response);

// The identifier of the last event the client saw: the Last-Event-ID header, else the
// lastEventId query parameter (percent-decoded); none when neither is there.
std::optional<std::string> LastEventId(const Request& request);

}  // namespace tools::http
