#include "src/api/http/watch_api/watch_api.h"

#include <charconv>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tools/errors/errors.h"
#include "tools/rest/rest_service/url_query.h"
#include "tools/rest/server_errors/server_errors.h"

namespace discovery::watch_api {
namespace {

namespace asio = boost::asio;
namespace http = tools::http;
namespace server_errors = tools::server_errors;
using std::chrono::milliseconds;

constexpr std::string_view kIndexParam = "index";
constexpr std::string_view kWaitParam = "wait";
constexpr std::string_view kUpdateDateKey = R"("update_date":")";

// The body without the values of "update_date", hashed: what a heartbeat cannot change.
uint64_t Fingerprint(std::string_view body) {
  uint64_t hash = 0xcbf29ce484222325;
  auto mix = [&](std::string_view piece) {
    hash ^= std::hash<std::string_view>{}(piece);
    hash *= 0x100000001b3;
  };
  for (;;) {
    size_t key = body.find(kUpdateDateKey);
    if (key == std::string_view::npos) break;
    size_t value = key + kUpdateDateKey.size();
    mix(body.substr(0, value));
    size_t end = body.find('"', value);
    if (end == std::string_view::npos) break;
    body.remove_prefix(end);
  }
  mix(body);
  return hash;
}

struct WatchParams {
  std::optional<uint64_t> index;
  milliseconds wait{0};
  std::string query_key;  // the query without index and wait
};

tools::Result<WatchParams> ParseParams(const http::Request& request, milliseconds max_wait) {
  WatchParams params;
  std::optional<milliseconds> wait;
  auto parsed = tools::rest_service::ParseQuery(request.query);
  for (const auto& [key, value] : parsed.values) {
    if (key == kIndexParam) {
      uint64_t index = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        return tools::Fail(
            server_errors::NewServiceError(server_errors::kBadRequest, std::string(kBadIndex)));
      }
      params.index = index;
    } else if (key == kWaitParam) {
      wait = ParseWait(value);
      if (!wait) {
        return tools::Fail(
            server_errors::NewServiceError(server_errors::kBadRequest, std::string(kBadWait)));
      }
    } else {
      params.query_key += key;
      params.query_key += '=';
      params.query_key += value;
      params.query_key += '&';
    }
  }
  params.wait = std::min(wait.value_or(max_wait), max_wait);
  return params;
}

// One evaluation of a query at an index, shared by its waiters.
struct Evaluation {
  uint64_t index = 0;
  uint64_t fingerprint = 0;
  std::string tag;  // the ETag of the body
  std::shared_ptr<const http::Response> response;
};

// Sets the ETag of a 200 answer, and answers 304 without a body to an If-None-Match of it.
void Tag(const http::Request& request, http::Response& response, std::string tag) {
  auto asked = request.headers.Get("If-None-Match");
  if (asked && *asked == tag) {
    response.status = 304;
    response.body.clear();
    response.shared_body.reset();
    response.headers.Remove("Content-Type");
  }
  response.headers.Set("ETag", std::move(tag));
}

}  // namespace

struct Watch::Shared {
  Options options;
  std::atomic<int64_t> held{0};
  std::mutex mu;
  // By query key, guarded by mu.
  std::unordered_map<std::string, std::shared_ptr<const Evaluation>> evaluations;

  // A held request while it waits: what tells a change, and the server's wait for the answer. It is
  // an entry of the change feed, not a coroutine: woken, it evaluates the query (once per query
  // and index, shared with the other waiters) and either answers or waits again.
  struct Held : std::enable_shared_from_this<Held> {
    using Done = asio::any_completion_handler<void(std::exception_ptr)>;

    Held(Shared& shared, const http::Handler& inner, Selection selection, std::string key,
         uint64_t at, uint64_t fingerprint, std::chrono::steady_clock::time_point deadline)
        : shared(shared),
          inner(inner),
          selection(selection),
          key(std::move(key)),
          at(at),
          fingerprint(fingerprint),
          deadline(deadline) {}
    // The place among the waiters is given back when the waiter goes, whether it waited or not.
    ~Held() { shared.held.fetch_sub(1); }

    Shared& shared;
    const http::Handler& inner;
    const Selection selection;
    const std::string key;  // the query's, for shared evaluations
    uint64_t at;            // the index of the answer the client has
    const uint64_t fingerprint;
    const std::chrono::steady_clock::time_point deadline;
    http::Request* request = nullptr;  // the server's, kept until `done` is called
    http::Response* response = nullptr;
    asio::any_io_executor executor;  // the request's
    Done done;

    void Start(http::Request& r, http::Response& a, asio::any_io_executor e, Done d) {
      request = &r;
      response = &a;
      executor = std::move(e);
      done.swap(d);  // never move-assigned: in this Boost that wraps the handler in itself
      Wait();
    }

    void Wait() {
      shared.options.feed->AsyncWaitBeyond(
          at, deadline, request->context,
          asio::bind_executor(executor,
                              [self = shared_from_this()](uint64_t now) { self->Woken(now); }));
    }

    // On the request's executor: a change, the end of the wait, the service stopping, or the
    // client gone.
    void Woken(uint64_t now) {
      if (request->context.IsDone()) {
        response->abandon = true;  // nobody to answer
        Finish(nullptr, /*direct=*/true);
        return;
      }
      const bool ended = now <= at || std::chrono::steady_clock::now() >= deadline;
      if (!ended && !shared.Concerns(at, selection, *request)) {
        at = now;
        Wait();
        return;
      }
      // Unchanged at the end, or changed in its update dates only: the answer as it stands.
      const uint64_t as_of = ended ? at : now;
      if (auto cached = shared.Cached(key, as_of)) {
        Decide(*cached, as_of, ended, /*direct=*/true);
        return;
      }
      asio::co_spawn(
          executor,
          [self = shared_from_this(), as_of, ended]() -> http::Task<> {
            auto fresh =
                co_await self->shared.Evaluate(self->inner, *self->request, self->key, as_of);
            self->Decide(*fresh, as_of, ended, /*direct=*/false);
          },
          [self = shared_from_this()](std::exception_ptr thrown) {
            if (thrown) self->Finish(thrown);
          });
    }

    // Answers when the evaluation differs from the answer the client has (or `anyway`); waits
    // again otherwise.
    void Decide(const Evaluation& fresh, uint64_t as_of, bool anyway, bool direct) {
      at = std::max(as_of, fresh.index);
      if (!anyway && fresh.fingerprint == fingerprint && fresh.response->status == 200) {
        Wait();
        return;
      }
      Answer(*request, *response, fresh);
      Finish(nullptr, direct);
    }

    // Completes the server's wait, on the request's executor. `direct` when called from a plain
    // handler of that executor (not from inside a coroutine): the session resumes in this call,
    // and nothing of the record is touched after it.
    void Finish(std::exception_ptr thrown, bool direct = false) {
      if (direct) {
        Done now = std::move(done);
        std::move(now)(thrown);
        return;
      }
      asio::post(executor, [done = std::move(done), thrown]() mutable { std::move(done)(thrown); });
    }
  };

  double Jitter() {
    if (options.jitter) return options.jitter();
    thread_local std::minstd_rand random(std::random_device{}());
    return std::uniform_real_distribution<double>(0, 1)(random);
  }

  // An evaluation of the query at `at` or later that a waiter of the same query made; none
  // when there is none yet.
  std::shared_ptr<const Evaluation> Cached(const std::string& key, uint64_t at) {
    std::lock_guard lock(mu);
    auto it = evaluations.find(key);
    if (it != evaluations.end() && it->second->index >= at) return it->second;
    return nullptr;
  }

  // The answer of `inner` to the request as of index `at` or later, from an evaluation that a
  // waiter of the same query made at `at` when there is one.
  http::Task<std::shared_ptr<const Evaluation>> Evaluate(const http::Handler& inner,
                                                         http::Request& request,
                                                         const std::string& key, uint64_t at) {
    if (auto cached = Cached(key, at)) co_return cached;
    uint64_t index = options.feed->Index();
    auto response = std::make_shared<http::Response>();
    co_await inner(request, *response);
    std::string_view body = response->Body();
    auto made = std::make_shared<const Evaluation>(Evaluation{.index = index,
                                                              .fingerprint = Fingerprint(body),
                                                              .tag = BodyTag(body),
                                                              .response = std::move(response)});
    std::lock_guard lock(mu);
    auto& kept = evaluations[key];
    if (!kept || kept->index <= made->index) kept = made;
    // Evaluations of queries nobody waits for any more go once they outnumber the waiters.
    if (evaluations.size() > 2 * static_cast<size_t>(std::max<int64_t>(held.load(), 64))) {
      uint64_t now = options.feed->Index();
      std::erase_if(evaluations, [&](const auto& entry) { return entry.second->index < now; });
    }
    co_return made;
  }

  // Whether a change since `after` may alter the answer; true when the history no longer
  // reaches back that far.
  bool Concerns(uint64_t after, Selection selection, const http::Request& request) const {
    if (selection == Selection::kList) return true;
    auto name = request.Param("name");
    auto changes = options.feed->Since(after);
    if (!changes || !name) return true;
    for (const watch::Change& change : *changes) {
      if (change.record.name == *name) return true;
    }
    return false;
  }

  http::Task<> Serve(const http::Handler& inner, Selection selection, http::Request& request,
                     http::Response& response) {
    auto params = ParseParams(request, options.max_wait);
    if (!params) {
      options.rest->ResponseError(request, response, params.error());
      co_return;
    }
    uint64_t at = options.feed->Index();
    co_await inner(request, response);
    // Held while the client's index is current, and was all through the evaluation: a change
    // that came meanwhile may be in the body already, and is answered at once.
    if (response.status == 200 && params->index && *params->index == at &&
        options.feed->Index() == at) {
      Hold(inner, selection, request, response, *params, at);
      co_return;
    }
    response.headers.Set(std::string(kIndexHeader), std::to_string(at));
    if (response.status == 200) Tag(request, response, BodyTag(response.Body()));
  }

  // Leaves the answer to the server to complete once the chain has returned (so that a waiter
  // holds no frame of the chain), when the answer of the query would change or the wait ends.
  void Hold(const http::Handler& inner, Selection selection, http::Request& request,
            http::Response& response, const WatchParams& params, uint64_t at) {
    if (held.fetch_add(1) >= options.max_waiters) {
      held.fetch_sub(1);
      options.rest->ResponseError(request, response,
                                  server_errors::NewServiceError(server_errors::kTooManyRequests,
                                                                 std::string(kTooManyWaiters)));
      response.headers.Set(std::string(kIndexHeader), std::to_string(at));
      return;
    }
    request.route += kHeldRouteSuffix;
    auto extra = milliseconds(static_cast<int64_t>(Jitter() * params.wait.count() / 16));
    auto waiter = std::make_shared<Held>(
        *this, inner, selection,
        fmt::format("{}?{} {}", request.path, params.query_key,
                    request.headers.Get("Authorization").value_or("")),
        at, Fingerprint(response.Body()), std::chrono::steady_clock::now() + params.wait + extra);
    std::string().swap(response.body);  // evaluated again for the answer; its memory goes now
    response.later = [waiter](http::Request& request, http::Response& response) {
      return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
          [waiter, &request, &response](auto handler) {
            auto executor = asio::get_associated_executor(handler);
            waiter->Start(request, response, executor, Held::Done(std::move(handler)));
          },
          asio::use_awaitable);
    };
  }

  // Answers from an evaluation shared with other waiters: its body is not copied.
  static void Answer(const http::Request& request, http::Response& response,
                     const Evaluation& evaluation) {
    const http::Response& shared = *evaluation.response;
    response.status = shared.status;
    for (const auto& [name, value] : shared.headers.Fields()) response.headers.Set(name, value);
    response.body.clear();
    response.shared_body =
        shared.shared_body ? shared.shared_body
                           : std::shared_ptr<const std::string>(evaluation.response, &shared.body);
    response.headers.Set(std::string(kIndexHeader), std::to_string(evaluation.index));
    if (response.status == 200) Tag(request, response, evaluation.tag);
  }
};

Watch::Watch(Options options) : shared_(std::make_shared<Shared>()) {
  if (options.feed == nullptr || options.rest == nullptr) throw tools::Panic("is nil!");
  shared_->options = std::move(options);
}

Watch::~Watch() = default;

http::Handler Watch::Wrap(http::Handler inner, Selection selection) const {
  return [shared = shared_, inner = std::move(inner), selection](
             http::Request& request, http::Response& response) -> http::Task<> {
    return shared->Serve(inner, selection, request, response);
  };
}

int64_t Watch::Held() const { return shared_->held.load(); }

std::string BodyTag(std::string_view body) {
  return fmt::format("\"{:016x}\"", std::hash<std::string_view>{}(body));
}

std::optional<milliseconds> ParseWait(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<int64_t> {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    return value;
  };
  if (auto seconds = number(text)) {
    if (*seconds < 0 || *seconds > 365 * 24 * 3600) return std::nullopt;
    return std::chrono::seconds(*seconds);
  }
  // Units in falling order, each at most once.
  constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"h", 3'600'000}, {"m", 60'000}, {"s", 1'000}, {"ms", 1}};
  int64_t total = 0;
  size_t next_unit = 0;
  while (!text.empty()) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    auto value = number(text.substr(0, digits));
    if (!value || *value > 1'000'000) return std::nullopt;
    text.remove_prefix(digits);
    size_t unit_end = 0;
    while (unit_end < text.size() && (text[unit_end] < '0' || text[unit_end] > '9')) ++unit_end;
    std::string_view unit = text.substr(0, unit_end);
    text.remove_prefix(unit_end);
    size_t u = next_unit;
    while (u < std::size(kUnits) && kUnits[u].first != unit) ++u;
    if (u == std::size(kUnits)) return std::nullopt;
    total += *value * kUnits[u].second;
    next_unit = u + 1;
  }
  return milliseconds(total);
}

}  // namespace discovery::watch_api
