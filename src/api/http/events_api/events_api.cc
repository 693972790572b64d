#include "src/api/http/events_api/events_api.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "src/access_control/access_control.h"
#include "src/api/http/discovery_api/discovery_api.h"
#include "tools/http/sse.h"
#include "tools/rest/server_errors/server_errors.h"

namespace discovery::events_api {
namespace {

namespace http = tools::http;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBadLastEventId =
    "Last-Event-ID (or lastEventId) must be the index of a change";
constexpr std::string_view kRemovedMember = R"(,"removed":true})";
constexpr std::string_view kResetData = "{}";
constexpr std::string_view kKeepAliveComment = "keep-alive";
// Events of one wake-up go out together, in writes of about this size: a client that resumes
// far back gets thousands at once, and the stream holds no more than one write of them.
constexpr std::size_t kWriteSize = 64 << 10;

std::optional<uint64_t> ParseIndex(std::string_view text) {
  uint64_t index = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return index;
}

void AppendReset(std::string& out, uint64_t index) {
  out += http::EncodeSseEvent(
      {.event = kResetEvent, .id = fmt::format("{}", index), .data = kResetData});
}

}  // namespace

std::string_view EventName(watch::ChangeKind kind) {
  switch (kind) {
    case watch::ChangeKind::kRegister:
      return kRegisterEvent;
    case watch::ChangeKind::kStatus:
      return kStatusEvent;
    case watch::ChangeKind::kDeregister:
      return kDeregisterEvent;
  }
  throw tools::Panic("events_api EventName: unknown change kind");
}

std::string ChangeData(const watch::Change& change) {
  std::string data;
  discovery_api::AppendResponseDiscovery(data, change.record);
  if (change.removed && !data.empty() && data.back() == '}') {
    data.pop_back();
    data += kRemovedMember;
  }
  return data;
}

Handler::Handler(watch::ChangeFeed* feed, const tools::rest_service::Interface* rest,
                 Options options)
    : feed_(feed), rest_(rest), options_(options) {}

std::unique_ptr<Handler> NewHandler(watch::ChangeFeed* feed,
                                    const tools::rest_service::Interface* rest, Options options) {
  if (feed == nullptr || rest == nullptr) throw tools::Panic("is nil!");
  return std::make_unique<Handler>(feed, rest, options);
}

http::Task<> Handler::Events(http::Request& request, http::Response& response) const {
  uint64_t after = feed_->Index();
  bool resume = false;
  if (std::optional<std::string> last = http::LastEventId(request); last && !last->empty()) {
    std::optional<uint64_t> index = ParseIndex(*last);
    if (!index) {
      rest_->ResponseError(request, response,
                           tools::server_errors::NewServiceError(tools::server_errors::kBadRequest,
                                                                 std::string(kBadLastEventId)));
      co_return;
    }
    after = *index;
    resume = true;
  }
  http::PrepareSseResponse(response);
  // The request lives until the stream ends: its grant decides each event.
  response.stream = [this, &request, after, resume](http::ResponseStream& out) {
    return Stream(request, out, after, resume);
  };
}

http::Task<> Handler::Stream(http::Request& request, http::ResponseStream& out, uint64_t after,
                             bool resume) const {
  std::string batch;
  // Sends what the batch holds; false once the stream has ended.
  auto flush = [&]() -> http::Task<bool> {
    if (batch.empty()) co_return true;
    const bool written = static_cast<bool>(co_await out.Write(batch));
    batch.clear();
    co_return written;
  };
  // The changes after `after`, as events the token may read; a reset when the feed no longer
  // holds them all, or when `after` lies ahead of the feed (an index from elsewhere).
  auto catch_up = [&]() -> http::Task<bool> {
    std::optional<std::vector<watch::Change>> changes;
    if (after <= feed_->Index()) changes = feed_->Since(after);
    if (!changes) {
      after = feed_->Index();
      AppendReset(batch, after);
      co_return co_await flush();
    }
    for (const watch::Change& change : *changes) {
      after = std::max(after, change.index);
      if (!access_control::MayRead(request, change.record.name)) continue;
      const std::string data = ChangeData(change);
      batch += http::EncodeSseEvent(
          {.event = EventName(change.kind), .id = fmt::format("{}", change.index), .data = data});
      if (batch.size() >= kWriteSize && !co_await flush()) co_return false;
    }
    co_return co_await flush();
  };

  if (resume && !co_await catch_up()) co_return;
  Clock::time_point last_write = Clock::now();
  for (;;) {
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
        options_.keep_alive - (Clock::now() - last_write));
    if (quiet.count() <= 0) {
      if (!co_await out.Write(http::EncodeSseComment(kKeepAliveComment))) co_return;
      last_write = Clock::now();
      continue;
    }
    const Clock::time_point waited_from = Clock::now();
    const uint64_t index = co_await feed_->WaitBeyond(after, quiet);
    if (out.Scope().IsDone()) co_return;
    if (index <= after) {
      // Back early without a change: the feed is closed, and every later wait would be too.
      if (Clock::now() - waited_from < quiet) co_return;
      continue;
    }
    const int64_t before = out.BytesWritten();
    if (!co_await catch_up()) co_return;
    if (out.BytesWritten() != before) last_write = Clock::now();
  }
}

}  // namespace discovery::events_api
