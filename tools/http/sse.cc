/*
 * Writes events and comments as text/event-stream text and finds the identifier a client resumes
 * from. Both encoders pass their text through ForEachLine, so a break inside it starts another
 * prefixed line and cannot end the block early; the blank line they add last does that. Nothing is
 * shared between calls.
 */
#include "tools/http/sse.h"

#include "tools/text/text.h"

namespace tools::http {
namespace {

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  for (char c : value) {
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  }
  out.push_back('\n');
}

// Calls `line` with each line of `text`, which CRLF, LF or CR end; text without a break is one
// line, and an empty text one empty line.
template <typename Line>
void ForEachLine(std::string_view text, Line line) {
  for (;;) {
    const std::size_t end = text.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      line(text);
      return;
    }
    line(text.substr(0, end));
    // At a final CR, compare sees only the one character left, so the step is 1. A break at the
    // very end leaves an empty text, which the next round reports as a last empty line.
    const std::size_t next = text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
    text.remove_prefix(next);
  }
}

}  // namespace

std::string EncodeSseEvent(const SseEvent& event) {
  std::string out;
  // The fixed parts of an event with one data line take 21 characters, so 32 covers them; further
  // lines may make the string grow.
  out.reserve(event.event.size() + event.id.size() + event.data.size() + 32);
  if (!event.event.empty()) AppendField(out, "event", event.event);
  if (!event.id.empty()) AppendField(out, "id", event.id);
  // Runs for empty data too: clients discard an event that has no data line.
  ForEachLine(event.data,
              [&](std::string_view line) { out.append("data: ").append(line).push_back('\n'); });
  out.push_back('\n');
  return out;
}

std::string EncodeSseComment(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  ForEachLine(text, [&](std::string_view line) { out.append(": ").append(line).push_back('\n'); });
  out.push_back('\n');
  return out;
}

void PrepareSseResponse(Response& response) {
  response.headers.Set("Content-Type", std::string(kEventStreamContentType));
  response.headers.Set("Cache-Control", "no-cache");
  // Proxies that gather an answer before passing it on would hold the events back.
  response.headers.Set("X-Accel-Buffering", "no");
}

std::optional<std::string> LastEventId(const Request& request) {
  if (auto header = request.headers.Get(kLastEventIdHeader)) return std::string(*header);
  std::string_view query = request.query;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    // Without the npos test a bare "lastEventId" would match, and npos + 1 wraps to 0, giving the
    // name itself as the identifier.
    if (pair.substr(0, eq) != kLastEventIdParameter || eq == std::string_view::npos) continue;
    return text::PercentDecode(pair.substr(eq + 1), {.plus_as_space = true});
  }
  return std::nullopt;
}

}  // namespace tools::http
