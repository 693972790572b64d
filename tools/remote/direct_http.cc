// The plain-HTTP path: one coroutine per exchange on the caller's executor, the connection pool
// an Asio service of the caller's io_context.
//
// Aborting: ending the request's context posts a job to the caller's executor that marks the
// exchange aborted and interrupts the connection it uses: it cancels the pending operation and
// shuts the socket down, so that a read or write that a composed operation starts afterwards
// ends at once as well. The exchange checks the mark after every wait. The mark and the
// connection pointer share one mutex with the exchange, so a job that arrives after the
// exchange has given its connection back to the pool touches nothing.
#include "tools/remote/direct_http.h"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tools/text/text.h"

namespace tools::remote::direct_http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = Context::Clock;
using boost::system::error_code;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// The largest response header block taken, as libcurl allows.
constexpr uint32_t kHeaderLimit = 100 * 1024;
// What one read of a streamed body takes from the socket at most.
constexpr size_t kStreamReadSize = 16 * 1024;

struct Connection {
  explicit Connection(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  // Bytes read past the response so far; a kept connection has none.
  beast::flat_buffer buffer;
  Clock::time_point idle_since;
};

// Connections open after use, per "host:port", newest last.
class Pool final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Pool(asio::io_context& io) : service(io) {}

  // The most recently used idle connection to `key`, unless it has been idle too long (then
  // all to `key` have, and are closed).
  std::unique_ptr<Connection> Take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    if (list.back()->idle_since < Clock::now() - kIdleConnectionTimeout) {
      count_ -= list.size();
      idle_.erase(it);
      return nullptr;
    }
    std::unique_ptr<Connection> connection = std::move(list.back());
    list.pop_back();
    --count_;
    if (list.empty()) idle_.erase(it);
    return connection;
  }

  // Keeps `connection` for reuse; when the pool is full, the connection idle longest is closed.
  void Put(const std::string& key, std::unique_ptr<Connection> connection) {
    connection->idle_since = Clock::now();
    std::lock_guard lock(mu_);
    if (count_ >= static_cast<size_t>(kMaxIdleConnections)) {
      auto oldest = idle_.end();
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (oldest == idle_.end() ||
            it->second.front()->idle_since < oldest->second.front()->idle_since) {
          oldest = it;
        }
      }
      if (oldest != idle_.end()) {
        oldest->second.erase(oldest->second.begin());
        if (oldest->second.empty()) idle_.erase(oldest);
        --count_;
      }
    }
    idle_[key].push_back(std::move(connection));
    ++count_;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mu_);
    idle_.clear();
    count_ = 0;
  }

  std::mutex mu_;
  // Only hosts with idle connections have an entry, so there are at most kMaxIdleConnections of
  // them however many modules are probed, and the search for the oldest stays short.
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
  size_t count_ = 0;
};

// What the context's end and the connect time-out reach of a running exchange.
class Abort {
 public:
  // The context ended.
  void Fire() {
    std::lock_guard lock(mu_);
    aborted_ = true;
    Interrupt();
  }
  // The connect time-out passed; nothing once connecting has ended.
  void ConnectTimeout() {
    std::lock_guard lock(mu_);
    if (!connecting_) return;
    connect_timed_out_ = true;
    Interrupt();
  }
  // Hands the socket (and resolver) in use to Fire; false when the exchange is aborted already.
  bool Attach(tcp::socket* socket, tcp::resolver* resolver = nullptr, bool connecting = false) {
    std::lock_guard lock(mu_);
    socket_ = socket;
    resolver_ = resolver;
    connecting_ = connecting;
    return !aborted_;
  }
  void Detach() { Attach(nullptr); }
  bool Aborted() {
    std::lock_guard lock(mu_);
    return aborted_;
  }
  bool ConnectTimedOut() {
    std::lock_guard lock(mu_);
    return connect_timed_out_;
  }

 private:
  void Interrupt() {
    if (resolver_ != nullptr) resolver_->cancel();
    if (socket_ != nullptr && socket_->is_open()) {
      error_code ignored;
      socket_->cancel(ignored);
      ::shutdown(socket_->native_handle(), SHUT_RDWR);
    }
  }

  std::mutex mu_;
  tcp::socket* socket_ = nullptr;
  tcp::resolver* resolver_ = nullptr;
  bool aborted_ = false;
  bool connecting_ = false;
  bool connect_timed_out_ = false;
};

bool HasLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// libcurl reads these for an "http" URL ("HTTP_PROXY" in upper case it ignores on purpose).
bool ProxyInEnvironment() {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// Fields whose framing or handshake libcurl handles its own way: requests with them go there.
bool LeftToCurl(std::string_view name) {
  for (std::string_view special : {"Host", "Expect", "Content-Length", "Transfer-Encoding"}) {
    if (http::EqualsIgnoreCase(name, special)) return true;
  }
  return false;
}

// Only what the caller set goes out, besides Host and Content-Length, as on the libcurl path.
std::string RequestBytes(const Request& request, const Target& target) {
  const bool with_body =
      request.method != "HEAD" && !(request.method == "GET" && request.body.empty());
  std::string out;
  out.reserve(64 + request.method.size() + target.target.size() + target.host_field.size() +
              request.host.size() + (with_body ? request.body.size() : 0));
  out.append(request.method).append(" ").append(target.target).append(" HTTP/1.1\r\nHost: ");
  out.append(request.host.empty() ? target.host_field : request.host).append("\r\n");
  for (const auto& [name, value] : request.headers.Fields()) {
    out.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  }
  if (with_body)
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", request.body.size());
  out.append("\r\n");
  if (with_body) out.append(request.body);
  return out;
}

Error ConnectError(const Target& target, Clock::time_point began, std::string_view reason) {
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  return errors::New(fmt::format("Failed to connect to {} port {} after {} ms: {}", target.host,
                                 target.port, took.count(), reason));
}

// Opens `connection` to the target: resolves a name, tries its allowed addresses in order, all
// within `timeout`.
Task<Status> Connect(Connection& connection, const Target& target, const Networks& allowed,
                     Clock::duration timeout, const std::shared_ptr<Abort>& abort) {
  auto executor = co_await asio::this_coro::executor;
  const auto began = Clock::now();
  asio::steady_timer timer(executor, timeout);
  timer.async_wait([abort](error_code ec) {
    if (!ec) abort->ConnectTimeout();
  });
  std::vector<tcp::endpoint> endpoints;
  if (target.address) {
    endpoints.emplace_back(*target.address, target.port);
  } else {
    tcp::resolver resolver(executor);
    if (!abort->Attach(nullptr, &resolver, /*connecting=*/true)) co_return Status{};
    auto [ec, results] =
        co_await resolver.async_resolve(target.host, std::to_string(target.port), kNoThrow);
    abort->Detach();
    if (abort->Aborted()) co_return Status{};
    if (abort->ConnectTimedOut())
      co_return Fail(ConnectError(target, began, "Timeout was reached"));
    if (ec || results.empty()) {
      co_return Fail(errors::New(fmt::format("Could not resolve host: {}", target.host)));
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (!allowed.AllowsAny()) {
    std::optional<tcp::endpoint> refused;
    std::erase_if(endpoints, [&](const tcp::endpoint& endpoint) {
      if (allowed.Allows(endpoint.address())) return false;
      if (!refused) refused = endpoint;
      return true;
    });
    if (endpoints.empty()) co_return Fail(AddressNotAllowed(refused->address(), refused->port()));
  }
  if (!abort->Attach(&connection.socket, nullptr, /*connecting=*/true)) co_return Status{};
  auto [ec, endpoint] = co_await asio::async_connect(connection.socket, endpoints, kNoThrow);
  abort->Detach();
  timer.cancel();
  if (abort->Aborted()) co_return Status{};
  if (abort->ConnectTimedOut()) co_return Fail(ConnectError(target, began, "Timeout was reached"));
  if (ec) co_return Fail(ConnectError(target, began, ec.message()));
  error_code ignored;
  connection.socket.set_option(tcp::no_delay(true), ignored);
  co_return Status{};
}

// The outcome of one exchange on one connection.
struct Attempt {
  Result<Response> answer = Fail(errors::New(""));
  // Failed before the peer sent anything on a connection it may have closed while idle.
  bool stale = false;
  bool keep = false;
};

bool ClosedByPeer(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

Error ReadError(const error_code& ec, bool got_some, int64_t max_body_size) {
  if (ec == bhttp::error::body_limit) return BodyTooLarge(max_body_size);
  if (!got_some && (ec == bhttp::error::end_of_stream || ec == asio::error::eof)) {
    return errors::New("Empty reply from server");
  }
  if (ec == bhttp::error::partial_message || ec == asio::error::eof) {
    return errors::New("transfer closed with outstanding read data remaining");
  }
  if (ec == bhttp::error::header_limit) return errors::New("Too large response headers");
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category()) {
    return errors::New(fmt::format("Invalid HTTP response: {}", ec.message()));
  }
  return errors::New(fmt::format("Recv failure: {}", ec.message()));
}

// Parses the bytes read past the header block so far; false when the answer is broken.
template <typename Parser>
bool ParseBuffered(Parser& parser, beast::flat_buffer& buffer, error_code& ec) {
  while (!parser.is_done() && buffer.size() > 0) {
    size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec) return false;
    if (used == 0) break;
  }
  return true;
}

// The body of a streamed answer, handed to `sink` piece by piece as it is parsed; false when the
// sink stopped it.
template <typename Parser>
Task<Result<bool>> StreamBody(Connection& connection, Parser& parser, const BodySink& sink) {
  std::string& body = parser.get().body();
  for (;;) {
    error_code ec;
    if (!ParseBuffered(parser, connection.buffer, ec)) co_return Fail(ReadError(ec, true, 0));
    if (!body.empty()) {
      const bool go_on = sink(body);
      body.clear();
      if (!go_on) co_return false;
    }
    if (parser.is_done()) co_return true;
    // Beast's own read_some would wait for more bytes after a piece that ends mid-framing, so
    // the socket is read directly and the parser takes what has come.
    auto [read_error, read] = co_await connection.socket.async_read_some(
        connection.buffer.prepare(kStreamReadSize), kNoThrow);
    connection.buffer.commit(read);
    if (read_error == asio::error::eof && parser.need_eof()) {
      parser.put_eof(ec);
      if (ec) co_return Fail(ReadError(ec, true, 0));
    } else if (read_error) {
      co_return Fail(ReadError(read_error == asio::error::eof
                                   ? error_code(bhttp::error::partial_message)
                                   : read_error,
                               true, 0));
    }
  }
}

// Sends `bytes` and reads the answer: its body whole, or into `sink` when there is one.
Task<Attempt> Exchange(Connection& connection, const Request& request, const std::string& bytes,
                       int64_t max_body_size, const BodySink* sink,
                       const std::shared_ptr<Abort>& abort) {
  Attempt attempt;
  if (!abort->Attach(&connection.socket)) co_return attempt;
  auto [write_error, written] =
      co_await asio::async_write(connection.socket, asio::buffer(bytes), kNoThrow);
  if (write_error) {
    attempt.stale = ClosedByPeer(write_error);
    attempt.answer = Fail(errors::New(fmt::format("Send failure: {}", write_error.message())));
    co_return attempt;
  }

  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  bool got_some = false;
  // Interim answers (100 Continue) come before the final one and are forgotten.
  do {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    // The parser checks a declared length against the limit with the header block, and counts
    // the bytes of any other framing as they come. A HEAD answer's length describes no body.
    if (max_body_size > 0 && request.method != "HEAD" && sink == nullptr) {
      parser->body_limit(static_cast<uint64_t>(max_body_size));
    } else {
      parser->body_limit(boost::none);
    }
    if (request.method == "HEAD") parser->skip(true);
    auto [ec, read] =
        co_await bhttp::async_read_header(connection.socket, connection.buffer, *parser, kNoThrow);
    got_some = got_some || parser->got_some();
    if (ec) {
      attempt.stale = !got_some && connection.buffer.size() == 0 && ClosedByPeer(ec);
      attempt.answer = Fail(ReadError(ec, got_some, max_body_size));
      co_return attempt;
    }
  } while (parser->get().result_int() / 100 == 1 && parser->get().result_int() != 101);
  const auto headers_received = Clock::now();

  // The body, from what has been read already and then from the socket.
  parser->eager(true);
  bool whole = true;
  if (sink != nullptr) {
    auto streamed = co_await StreamBody(connection, *parser, *sink);
    if (!streamed) {
      attempt.answer = Fail(streamed.error());
      co_return attempt;
    }
    whole = *streamed;
  } else if (error_code ec; !ParseBuffered(*parser, connection.buffer, ec)) {
    attempt.answer = Fail(ReadError(ec, true, max_body_size));
    co_return attempt;
  }
  if (!parser->is_done() && sink == nullptr) {
    auto [ec, read] =
        co_await bhttp::async_read(connection.socket, connection.buffer, *parser, kNoThrow);
    if (ec) {
      attempt.answer = Fail(ReadError(ec, true, max_body_size));
      co_return attempt;
    }
  }

  auto& message = parser->get();
  Response response;
  response.status_code = message.result_int();
  response.status = StatusText(response.status_code, message.reason());
  response.protocol = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : message) {
    response.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = std::move(message.body());
  response.headers_received = headers_received;
  attempt.keep =
      whole && message.keep_alive() && !parser->need_eof() && connection.buffer.size() == 0;
  attempt.answer = std::move(response);
  co_return attempt;
}

Error ContextError(const Context& ctx) {
  auto err = ctx.Err();
  return err ? *err : context::Canceled();
}

}  // namespace

std::string StatusText(unsigned code, std::string_view reason) {
  if (!reason.empty()) return fmt::format("{} {}", code, reason);
  // HTTP/2 sends no reason phrase: the standard one stands in.
  auto status = bhttp::int_to_status(code);
  if (status == bhttp::status::unknown) return std::to_string(code);
  return fmt::format("{} {}", code, std::string_view(bhttp::obsolete_reason(status)));
}

std::optional<Target> Take(const Request& request, boost::urls::url_view url) {
  if (url.scheme_id() != boost::urls::scheme::http || url.has_userinfo()) {
    return std::nullopt;
  }
  if (!text::IsToken(request.method) || HasLineBreak(request.host)) return std::nullopt;
  for (const auto& [name, value] : request.headers.Fields()) {
    if (!text::IsToken(name) || HasLineBreak(value) || LeftToCurl(name)) return std::nullopt;
  }
  if (ProxyInEnvironment()) return std::nullopt;

  Target target;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      target.address = asio::ip::address_v4(url.host_ipv4_address().to_uint());
      target.host = target.address->to_string();
      break;
    case boost::urls::host_type::ipv6:
      target.address = asio::ip::address_v6(url.host_ipv6_address().to_bytes());
      target.host = target.address->to_string();
      break;
    case boost::urls::host_type::name:
      target.host = url.host();
      if (target.host.empty()) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  std::string_view port = url.port();
  if (!port.empty()) {
    unsigned number = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) {
      return std::nullopt;
    }
    target.port = static_cast<uint16_t>(number);
  }
  std::string_view host = url.encoded_host_and_port();
  if (target.port == 80) host = url.encoded_host();  // as libcurl: no default port in Host
  target.host_field = host;
  target.pool_key = fmt::format("{}:{}", url.encoded_host(), target.port);
  target.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) target.target.append("?").append(url.encoded_query());
  return target;
}

Task<Result<Response>> RoundTrip(asio::io_context& io, Request request, Target target,
                                 const NetworkOptions& options, const BodySink* sink) {
  const Context& ctx = request.context;
  if (auto err = ctx.Err()) co_return Fail(*err);
  if (auto deadline = ctx.Deadline(); deadline && *deadline <= Clock::now()) {
    co_return Fail(context::DeadlineExceeded());
  }
  auto executor = co_await asio::this_coro::executor;
  auto abort = std::make_shared<Abort>();
  DoneSubscription subscription =
      ctx.OnDone([abort, executor] { asio::post(executor, [abort] { abort->Fire(); }); });

  const std::string bytes = RequestBytes(request, target);
  Pool& pool = asio::use_service<Pool>(io);
  // A kept connection that the peer closed while it was idle fails before any answer: the
  // exchange is sent once more on a new connection.
  for (bool fresh_only = false;; fresh_only = true) {
    std::unique_ptr<Connection> connection = fresh_only ? nullptr : pool.Take(target.pool_key);
    const bool reused = connection != nullptr;
    if (!reused) {
      connection = std::make_unique<Connection>(io);
      Status connected = co_await Connect(
          *connection, target, options.allowed_networks,
          options.connect_timeout.count() > 0 ? Clock::duration(options.connect_timeout)
                                              : Clock::duration(kConnectTimeout),
          abort);
      if (abort->Aborted()) co_return Fail(ContextError(ctx));
      if (!connected) co_return Fail(connected.error());
    }
    Attempt attempt =
        co_await Exchange(*connection, request, bytes, options.max_body_size, sink, abort);
    abort->Detach();
    if (abort->Aborted()) co_return Fail(ContextError(ctx));
    if (!attempt.answer && attempt.stale && reused) continue;
    if (attempt.answer && attempt.keep) pool.Put(target.pool_key, std::move(connection));
    co_return std::move(attempt.answer);
  }
}

}  // namespace tools::remote::direct_http
