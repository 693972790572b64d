#include "tools/http/server/server.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "tools/http/server/request_reader.h"
#include "tools/logging/text.h"
#include "tools/text/text.h"

namespace tools::http_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
// A TLS connection's stream over the socket that the connection keeps: the watchdog, the hang-up
// watch, eviction and shutdown act on the socket alone, the same for both kinds of connection.
using TlsStream = asio::ssl::stream<tcp::socket&>;

// Each thread runs an io_context of its own and the connections are dealt out to them in turn:
// a connection lives on one thread, so its session, its time-outs and a shutdown's close of it
// never race, and no request waits for a hand-over between threads.

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 8192;
// What a connection asks room for before a request has begun: most requests fit, and a
// connection whose buffer went back while its handler waited (a held request) takes no more
// than this while it waits for its next request. A buffer that has grown keeps its size.
constexpr std::size_t kFirstReadChunk = 1024;
// The most one system call of an answer's write offers the kernel (Asio's own default).
constexpr std::size_t kWritePiece = 65536;
// How long a refused connection keeps reading (and dropping) what the client still sends, so that
// the client sees the refusal instead of a reset.
constexpr auto kLingerAfterRefusal = std::chrono::seconds(3);

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The end of a chunked body: the empty chunk and no trailers.
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr unsigned kInternalError = 500;
// What a 503 asks the client to wait before it tries again: the bytes that filled a budget are
// mostly written or read within moments.
constexpr std::string_view kRetryAfterSeconds = "1";
// Connections the acceptor keeps in hand as the ones idle longest, so that it looks at all of them
// once per so many admissions at the cap instead of for each one.
constexpr std::size_t kEvictionCandidates = 64;

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();
// Connection::idle_since while a handler runs or an answer is written.
constexpr int64_t kBusy = std::numeric_limits<int64_t>::max();

// `from` plus `limit`, or kNever when the limit is zero or lies beyond the clock's range.
Clock::time_point After(Clock::time_point from, Clock::duration limit) {
  if (limit <= Clock::duration::zero() || limit >= kNever - from) return kNever;
  return from + limit;
}

int64_t Ticks(Clock::time_point at) { return at.time_since_epoch().count(); }

// The buffers of one write, in order.
template <typename... Buffers>
std::array<asio::const_buffer, sizeof...(Buffers)> Pieces(const Buffers&... buffers) {
  return {asio::const_buffer(buffers)...};
}

struct Connection {
  Connection(tcp::socket s, Clock::time_point accepted_at)
      : socket(std::move(s)),
        watchdog(socket.get_executor()),
        accepted(accepted_at),
        idle_since(Ticks(accepted_at)) {}
  tcp::socket socket;
  // Closes the socket once `deadline` has passed; see SetDeadline.
  asio::steady_timer watchdog;
  Clock::time_point deadline = kNever;
  Clock::time_point expiry = kNever;  // of the watchdog's pending wait, while `armed`
  bool armed = false;
  const Clock::time_point accepted;
  // Since when the connection has been without a request in hand (its accept or its last
  // answer), kBusy while a handler runs or an answer is written. Its own thread writes it; the
  // acceptor reads it to choose the connection to close at the cap.
  std::atomic<int64_t> idle_since;
  bool evicted = false;  // closed to make room for a new connection
  bool idle = true;      // waiting for the first byte of the next request
  // The request whose handler runs: its number on the connection and the end of its scope.
  uint64_t handling = 0;  // 0: none
  CancelFunc end_request;
  bool streaming = false;  // the request's answer is a stream, running (see RunStream)
  bool watching = false;   // a wait for the client's hang-up is pending
};

// While a handler runs nobody reads the connection, so a client that hangs up would go unseen
// until the answer is written: a handler waiting on the request's scope (a CPU profile) would
// wait on. A wait for readability sees the hang-up and ends the request's scope. Bytes of a
// next request end the watch instead (they stay unread for the session): a client that sent
// them is still there, and nothing more can be seen without reading them.
void WatchHangUp(const std::shared_ptr<Connection>& connection) {
  if (connection->watching) return;
  connection->watching = true;
  // A wait still pending from an earlier request serves the current one as well.
  connection->socket.async_wait(tcp::socket::wait_read, [connection](boost::system::error_code ec) {
    connection->watching = false;
    if (ec || connection->handling == 0) return;
    char byte;
    const ssize_t n = ::recv(connection->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      WatchHangUp(connection);
      return;
    }
    connection->end_request();  // closed or reset
  });
}

// A connection's deadline changes at every step of every request (header, body, handler,
// answer, next request), and moving a timer costs work in the reactor and often a system call.
// So the watchdog is moved only when a deadline comes earlier than its pending wait. It waits at
// most `tick` (the shortest limit configured) at a time and, on waking before the deadline,
// waits again: a deadline set later is at least `tick` away, never before the pending wait ends,
// and a busy connection's timer wakes once per `tick` instead of being moved per request.
void ArmWatchdog(const std::shared_ptr<Connection>& connection, Clock::time_point now,
                 Clock::duration tick) {
  Connection& conn = *connection;
  conn.armed = true;
  conn.expiry = conn.deadline - now <= tick ? conn.deadline : now + tick;
  conn.watchdog.expires_at(conn.expiry);
  conn.watchdog.async_wait([connection, tick](boost::system::error_code ec) {
    if (ec) return;  // moved: a newer wait is pending; or the connection ended
    Connection& conn = *connection;
    conn.armed = false;
    const Clock::time_point now = Clock::now();
    if (conn.deadline <= now) {
      boost::system::error_code ignored;
      conn.socket.close(ignored);
    } else if (conn.deadline != kNever) {
      ArmWatchdog(connection, now, tick);
    }
  });
}

void SetDeadline(const std::shared_ptr<Connection>& connection, Clock::time_point deadline,
                 Clock::time_point now, Clock::duration tick) {
  Connection& conn = *connection;
  conn.deadline = deadline;
  if (deadline == kNever || (conn.armed && conn.expiry <= deadline)) return;
  ArmWatchdog(connection, now, tick);
}

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second and thread.
std::string_view DateNow() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[64];
  thread_local std::size_t size = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    size = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return {text, size};
}

void AppendNumber(std::string& out, std::size_t number) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, end);
}

// How the end of an answer's body is told.
enum class Framing {
  kLength,      // Content-Length
  kNone,        // a status without a body
  kChunked,     // a stream to an HTTP/1.1 client
  kUntilClose,  // a stream to an HTTP/1.0 client: the end of the connection
};

// The status line and header block of a response; Date, Content-Length, Transfer-Encoding and
// Connection are the server's.
std::string ResponseHead(const http::Response& response, Framing framing,
                         std::size_t content_length, bool keep_alive, unsigned request_version) {
  std::string head;
  head.reserve(128 + response.headers.Fields().size() * 48);
  head += "HTTP/1.1 ";
  AppendNumber(head, response.status);
  head += ' ';
  head += std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(response.status)));
  head += "\r\nDate: ";
  head += DateNow();
  head += "\r\n";
  for (const auto& [name, value] : response.headers.Fields()) {
    if (http::EqualsIgnoreCase(name, "Content-Length") || http::EqualsIgnoreCase(name, "Date") ||
        http::EqualsIgnoreCase(name, "Connection") ||
        http::EqualsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (framing == Framing::kLength) {
    head += "Content-Length: ";
    AppendNumber(head, content_length);
    head += "\r\n";
  } else if (framing == Framing::kChunked) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  if (!keep_alive) {
    head += "Connection: close\r\n";
  } else if (request_version < 11) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

// The name of the first header field that would not stay one field on the wire: a name that is
// not a token, or a value holding CR, LF or NUL. A handler that echoes client input into a header
// would otherwise let the client write headers, or a whole answer, of its own.
std::optional<std::string_view> SplittingField(const http::Headers& headers) {
  for (const auto& [name, value] : headers.Fields()) {
    if (!text::IsToken(name) ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return name;
    }
  }
  return std::nullopt;
}

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE;
}

struct HostPort {
  std::string host;
  std::string port;
};

std::optional<HostPort> SplitHostPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(std::string(port)) > 65535) {
    return std::nullopt;
  }
  return HostPort{std::string(host), std::string(port)};
}

class ServerImpl final : public Server {
 public:
  ServerImpl(http::Handler handler, Options options)
      : handler_(std::move(handler)),
        options_(std::move(options)),
        limits_{.max_header_bytes = options_.max_header_bytes,
                .max_body_bytes = options_.max_body_bytes,
                .keeps_body = options_.keeps_body,
                .bodies = &bodies_} {
    const unsigned threads = options_.threads > 0 ? options_.threads : AvailableCpus();
    for (unsigned i = 0; i < threads; ++i) ios_.push_back(std::make_unique<asio::io_context>(1));
    room_.emplace(*ios_.front());
  }

  ~ServerImpl() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;  // sessions ended below no longer wake the acceptor
    }
    StopThreads();
    // Sessions that never finished end with the io_contexts, while the state they report to on
    // their way out still exists.
    acceptor_.reset();
    room_.reset();
    ios_.clear();
  }

  Status Listen() override;
  Status Serve(const Context& base) override;
  Status ListenAndServe(const Context& base) override {
    if (auto listened = Listen(); !listened) return listened;
    return Serve(base);
  }
  Status Shutdown(const Context& scope) override;
  std::string ListenAddress() const override {
    std::lock_guard lock(mu_);
    return bound_;
  }

 private:
  // What reading a request came to.
  enum class Read { kRequest, kClosed, kRefused };

  asio::awaitable<void> Accept();
  // Serves one connection on `io` until it closes; with TLS, after the handshake.
  void Run(asio::io_context& io, std::shared_ptr<Connection> connection);
  // The TLS part of Run: its stream lives in this frame, which plain connections never have.
  asio::awaitable<void> RunTls(std::shared_ptr<Connection> connection);
  // The requests of a connection, over the socket itself or a TLS stream on it: one template
  // for both, so that plain connections call the socket without any indirection. The stream
  // belongs to the connection (or to RunTls's frame), which the session keeps.
  template <typename Stream>
  asio::awaitable<void> Session(std::shared_ptr<Connection> connection, Stream& stream);
  template <typename Stream>
  asio::awaitable<Read> ReadRequest(const std::shared_ptr<Connection>& connection, Stream& stream,
                                    beast::flat_buffer& buffer, RequestReader& reader, bool first);
  template <typename Stream>
  asio::awaitable<void> Refuse(const std::shared_ptr<Connection>& connection, Stream& stream,
                               http::Request& request, unsigned status);
  // Writes an answer, or a piece of a streamed one, within the write and stall time-outs.
  template <typename Stream, std::size_t kBuffers>
  asio::awaitable<boost::system::error_code> Write(const std::shared_ptr<Connection>& connection,
                                                   Stream& stream,
                                                   std::array<asio::const_buffer, kBuffers> out);
  // Writes the header block of a streamed answer, runs its function and ends the body; true
  // when the connection may serve a next request.
  template <typename Stream>
  asio::awaitable<bool> RunStream(const std::shared_ptr<Connection>& connection, Stream& stream,
                                  http::Response& response, const std::string& head,
                                  const Context& scope, Framing framing, bool keep_alive,
                                  std::string_view remote);
  template <typename Stream>
  class StreamWriter;
  // Runs `work` until it returns; the end of `scope` cancels what it awaits. What it threw, if
  // anything.
  static asio::awaitable<std::exception_ptr> UntilScopeEnds(Connection& connection,
                                                            const Context& scope,
                                                            asio::awaitable<void> work);
  // After the function of an answer completed later, which Session awaits in its own frame
  // (no cancellation slot, no spawned coroutine: the function watches the request's scope
  // itself, and a held request costs no more than its own wait): runs the response's
  // later_done callbacks; false when the function threw (the connection then closes without an
  // answer).
  static bool LaterDone(const http::Request& request, http::Response& response,
                        const Context& scope, std::string_view remote,
                        const std::exception_ptr& thrown);
  // The connection has answered and waits for its next request.
  void FellIdle(Connection& connection, Clock::time_point now);
  bool Full() const;
  // At the cap, with a client in the listen backlog: closes the connection idle longest, or
  // asks to be woken when one falls idle. On the first io_context.
  void MakeRoom();
  bool FindEvictionCandidates();
  bool Track(const std::shared_ptr<Connection>& connection);
  void Untrack(const std::shared_ptr<Connection>& connection);
  void StopThreads();

  const http::Handler handler_;
  const Options options_;
  ByteBudget bodies_{options_.max_pending_bytes};
  ByteBudget answers_{options_.max_pending_write_bytes};
  const ReaderLimits limits_;
  // The shortest limit configured (see ArmWatchdog); the largest duration when there is none.
  const Clock::duration tick_ = [&] {
    Clock::duration tick = Clock::duration::max();
    for (std::chrono::seconds limit :
         {options_.read_timeout, options_.write_timeout, options_.header_timeout,
          options_.body_timeout, options_.idle_timeout, options_.stall_timeout}) {
      if (limit.count() > 0) tick = std::min<Clock::duration>(tick, limit);
    }
    return tick;
  }();
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::optional<tcp::acceptor> acceptor_;  // on the first io_context
  // At max_connections the acceptor waits on this until a connection closes or, when none
  // could be closed, falls idle (on the first io_context).
  std::optional<asio::steady_timer> room_;
  // The acceptor's state at the cap (first io_context only): a connection closed for a new one
  // has not ended yet; the ones idle longest when last looked at, the oldest last.
  bool evicting_ = false;
  std::vector<std::pair<int64_t, std::weak_ptr<Connection>>> candidates_;
  // Every connection was busy at the cap: the next one to fall idle wakes the acceptor.
  std::atomic<bool> starved_ = false;
  const std::size_t max_connections_ = options_.max_connections > 0 ? options_.max_connections
                                                                    : DefaultMaxConnections();
  Context base_;
  // Shutdown began: connections answer the request in hand, then close.
  std::atomic<bool> shutting_down_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string bound_;
  bool serving_ = false;
  bool closed_ = false;
  std::optional<Error> accept_failure_;
  std::unordered_set<std::shared_ptr<Connection>> connections_;
};

Status ServerImpl::Listen() {
  auto fail = [&](std::string_view op, std::string_view why) {
    return Fail(errors::New(fmt::format("listen tcp {}: {}: {}", options_.address, op, why)));
  };
  auto host_port = SplitHostPort(options_.address);
  if (!host_port) return fail("address", "missing or invalid port");

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host_port->host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(std::stoul(host_port->port)));
  } else {
    tcp::resolver resolver(*ios_.front());
    auto results = resolver.resolve(host_port->host, host_port->port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return fail("lookup " + host_port->host, ec.message());
    endpoint = results.begin()->endpoint();
  }

  tcp::acceptor acceptor(*ios_.front());
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail("socket", ec.message());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return fail("bind", ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return fail("listen", ec.message());
  }
  auto local = acceptor.local_endpoint(ec);

  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrServerClosed());
  acceptor_.emplace(std::move(acceptor));
  bound_ = local.address().is_v6()
               ? fmt::format("[{}]:{}", local.address().to_string(), local.port())
               : fmt::format("{}:{}", local.address().to_string(), local.port());
  return {};
}

Status ServerImpl::Serve(const Context& base) {
  std::unique_lock lock(mu_);
  if (closed_) return Fail(ErrServerClosed());
  if (!acceptor_) return Fail(errors::New("http_server Serve: the server is not listening"));
  if (serving_) return Fail(errors::New("http_server Serve: the server is serving already"));
  serving_ = true;
  base_ = base;
  asio::co_spawn(*ios_.front(), Accept(), asio::detached);
  for (auto& io : ios_) {
    work_.push_back(asio::make_work_guard(*io));
    threads_.emplace_back([io = io.get()] { io->run(); });
  }
  cv_.wait(lock, [&] { return closed_ || accept_failure_.has_value(); });
  if (closed_) return Fail(ErrServerClosed());
  return Fail(*accept_failure_);
}

asio::awaitable<void> ServerImpl::Accept() {
  auto pause = std::chrono::milliseconds(0);
  std::size_t next = 0;
  for (;;) {
    if (Full()) {
      // New clients wait in the listen backlog: accepting them would spend descriptors that
      // the process needs for itself. Once one is there, the connection idle longest makes
      // room for it, so that clients that hold connections and send nothing cannot lock the
      // others out. Untrack, or a connection falling idle, ends the wait for room (the check
      // and the start of the wait run without a break on this thread, where the wake-up is
      // posted).
      co_await acceptor_->async_wait(tcp::acceptor::wait_read, kNoThrow);
      if (!acceptor_->is_open()) co_return;
      if (Full()) {
        MakeRoom();
        room_->expires_at(asio::steady_timer::time_point::max());
        co_await room_->async_wait(kNoThrow);
        if (!acceptor_->is_open()) co_return;
      }
      continue;
    }
    asio::io_context& io = *ios_[next];
    auto [ec, socket] = co_await acceptor_->async_accept(io, kNoThrow);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
      if (IsTemporaryAcceptError(ec)) {
        // Out of descriptors or memory: back off and try again, like any server under pressure.
        pause = std::min(std::max(pause * 2, std::chrono::milliseconds(5)),
                         std::chrono::milliseconds(1000));
        logging::DefaultLog(
            logging::Level::kError,
            fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), pause.count()));
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        co_await timer.async_wait(kNoThrow);
        continue;
      }
      std::lock_guard lock(mu_);
      accept_failure_ = errors::New(fmt::format("accept tcp {}: {}", bound_, ec.message()));
      cv_.notify_all();
      co_return;
    }
    pause = std::chrono::milliseconds(0);
    next = (next + 1) % ios_.size();
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(std::move(socket), Clock::now());
    if (!Track(connection)) {
      connection->socket.close(ignored);
      continue;
    }
    Run(io, std::move(connection));
  }
}

template <typename Stream>
asio::awaitable<ServerImpl::Read> ServerImpl::ReadRequest(
    const std::shared_ptr<Connection>& connection, Stream& stream, beast::flat_buffer& buffer,
    RequestReader& reader, bool first) {
  Connection& conn = *connection;
  const Clock::time_point start = Clock::now();
  const Clock::time_point read_deadline = After(start, options_.read_timeout);
  // The first request's header block is due from the accept on, a later one's from its first
  // byte; before that byte a kept-alive connection is idle.
  Clock::time_point header_deadline =
      first ? After(conn.accepted, options_.header_timeout) : kNever;
  bool started = false;
  bool header_done = false;
  auto start_request = [&](Clock::time_point now) {
    started = true;
    if (!first) header_deadline = After(now, options_.header_timeout);
    SetDeadline(connection, std::min(read_deadline, header_deadline), now, tick_);
  };
  if (buffer.size() > 0) {
    start_request(start);  // pipelined
  } else {
    const Clock::time_point waiting = first ? header_deadline : After(start, options_.idle_timeout);
    SetDeadline(connection, std::min(read_deadline, waiting), start, tick_);
  }
  for (;;) {
    if (buffer.size() > 0) {
      if (!started) start_request(Clock::now());
      std::size_t taken = 0;
      const auto received = buffer.data();
      const auto step = reader.Put(
          std::string_view(static_cast<const char*>(received.data()), received.size()), taken);
      buffer.consume(taken);
      if (!header_done && reader.HeaderDone()) {
        header_done = true;
        if (step == RequestReader::Step::kMore || step == RequestReader::Step::kContinue) {
          const Clock::time_point now = Clock::now();
          SetDeadline(connection, std::min(read_deadline, After(now, options_.body_timeout)), now,
                      tick_);
        }
      }
      switch (step) {
        case RequestReader::Step::kDone:
          conn.deadline = kNever;  // the handler's time is not limited
          co_return Read::kRequest;
        case RequestReader::Step::kRefused:
          co_return Read::kRefused;
        case RequestReader::Step::kContinue: {
          auto [write_ec, n] =
              co_await asio::async_write(stream, asio::buffer(kContinue), kNoThrow);
          if (write_ec) co_return Read::kClosed;
          continue;
        }
        case RequestReader::Step::kMore:
          break;
      }
    }
    // Waiting for the first byte of a request is what makes a connection idle.
    const bool waiting_for_request = !started;
    if (waiting_for_request && shutting_down_) co_return Read::kClosed;
    conn.idle = waiting_for_request;
    auto [ec, n] = co_await stream.async_read_some(
        buffer.prepare(started ? kReadChunk : kFirstReadChunk), kNoThrow);
    conn.idle = false;
    if (ec) co_return Read::kClosed;
    buffer.commit(n);
  }
}

template <typename Stream, std::size_t kBuffers>
asio::awaitable<boost::system::error_code> ServerImpl::Write(
    const std::shared_ptr<Connection>& connection, Stream& stream,
    std::array<asio::const_buffer, kBuffers> out) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point write_deadline = After(start, options_.write_timeout);
  const std::size_t size = asio::buffer_size(out);
  SetDeadline(connection, std::min(write_deadline, After(start, options_.stall_timeout)), start,
              tick_);
  // Written in pieces; each piece the client takes puts the stall limit off again.
  std::size_t progress = 0;
  auto [ec, written] = co_await asio::async_write(
      stream, out,
      [&](const boost::system::error_code& error, std::size_t total) -> std::size_t {
        if (error) return 0;
        if (total > progress && total < size && options_.stall_timeout.count() > 0) {
          progress = total;
          const Clock::time_point now = Clock::now();
          SetDeadline(connection, std::min(write_deadline, After(now, options_.stall_timeout)), now,
                      tick_);
        }
        return kWritePiece;
      },
      kNoThrow);
  connection->deadline = kNever;
  co_return ec;
}

// The writing end that a stream function gets: each piece goes out whole, in one chunk, within
// the write and stall time-outs, before Write completes.
template <typename Stream>
class ServerImpl::StreamWriter final : public http::ResponseStream {
 public:
  StreamWriter(ServerImpl& server, std::shared_ptr<Connection> connection, Stream& stream,
               const Context& scope, bool chunked)
      : server_(server),
        connection_(std::move(connection)),
        stream_(stream),
        scope_(scope),
        chunked_(chunked) {}

  http::Task<Status> Write(std::string_view bytes) override {
    if (broken_) co_return Fail(errors::New(std::string(kStreamBroken)));
    if (auto ended = scope_.Cause()) co_return Fail(*ended);
    if (bytes.empty()) co_return Status{};
    std::string size_line;
    if (chunked_) {
      size_line = fmt::format("{:x}\r\n", bytes.size());
    }
    const boost::system::error_code ec =
        co_await server_.Write(connection_, stream_,
                               Pieces(asio::buffer(size_line), asio::buffer(bytes),
                                      chunked_ ? asio::buffer(kChunkEnd) : asio::const_buffer()));
    if (ec) {
      // A piece went out in part or not at all: the body cannot go on, and the scope ends.
      broken_ = true;
      boost::system::error_code ignored;
      connection_->socket.close(ignored);
      connection_->end_request();
      co_return Fail(errors::New(fmt::format("{}: {}", kStreamBroken, ec.message())));
    }
    written_ += static_cast<int64_t>(bytes.size());
    co_return Status{};
  }

  const Context& Scope() const override { return scope_; }
  int64_t BytesWritten() const override { return written_; }
  bool Broken() const { return broken_; }

 private:
  static constexpr std::string_view kStreamBroken = "http_server stream Write failed";
  static constexpr std::string_view kChunkEnd = "\r\n";

  ServerImpl& server_;
  const std::shared_ptr<Connection> connection_;
  Stream& stream_;
  const Context scope_;
  const bool chunked_;
  bool broken_ = false;
  int64_t written_ = 0;
};

// What an exception says, for a log line.
std::string ExceptionText(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

template <typename Stream>
asio::awaitable<bool> ServerImpl::RunStream(const std::shared_ptr<Connection>& connection,
                                            Stream& stream, http::Response& response,
                                            const std::string& head, const Context& scope,
                                            Framing framing, bool keep_alive,
                                            std::string_view remote) {
  Connection& conn = *connection;
  conn.streaming = true;
  struct Streaming {
    Connection& conn;
    ~Streaming() { conn.streaming = false; }
  } streaming{conn};
  // Shutdown ends the scope of every stream it finds running; one that starts after it looked
  // ends here.
  if (shutting_down_) conn.end_request.WithCause(http::ErrStreamServerClosed());
  if (co_await Write(connection, stream, Pieces(asio::buffer(head)))) co_return false;

  StreamWriter<Stream> writer(*this, connection, stream, scope, framing == Framing::kChunked);
  asio::awaitable<void> work = response.stream(writer);
  const std::exception_ptr thrown = co_await UntilScopeEnds(conn, scope, std::move(work));
  if (thrown && !scope.IsDone()) {
    logging::DefaultLog(logging::Level::kError, fmt::format("http: panic streaming to {}: {}",
                                                            remote, ExceptionText(thrown)));
    co_return false;  // the client sees a body without its end
  }
  if (writer.Broken() || framing != Framing::kChunked) co_return false;
  // A client that hung up reads nothing more; at a shutdown the body ends properly.
  if (auto cause = scope.Cause(); cause && !errors::Is(*cause, http::ErrStreamServerClosed())) {
    co_return false;
  }
  if (co_await Write(connection, stream, Pieces(asio::buffer(kLastChunk)))) co_return false;
  co_return keep_alive && !shutting_down_;
}

asio::awaitable<std::exception_ptr> ServerImpl::UntilScopeEnds(Connection& connection,
                                                               const Context& scope,
                                                               asio::awaitable<void> work) {
  // The end of the scope also cancels whatever the function awaits, so that a function waiting
  // on something of its own (a timer, a change feed) returns at once too. The signal is
  // emitted on the connection's thread, and only while the function runs.
  struct Cancel {
    asio::cancellation_signal signal;
    bool running = true;
  };
  auto cancel = std::make_shared<Cancel>();
  const auto executor = connection.socket.get_executor();
  DoneSubscription on_end = scope.OnDone([cancel, executor] {
    asio::post(executor, [cancel] {
      if (cancel->running) cancel->signal.emit(asio::cancellation_type::terminal);
    });
  });
  auto [thrown] = co_await asio::co_spawn(
      executor, std::move(work),
      asio::as_tuple(asio::bind_cancellation_slot(cancel->signal.slot(), asio::use_awaitable)));
  cancel->running = false;
  on_end.Reset();
  co_return thrown;
}

bool ServerImpl::LaterDone(const http::Request& request, http::Response& response,
                           const Context& scope, std::string_view remote,
                           const std::exception_ptr& thrown) {
  for (const auto& done : response.later_done) done(request, response);
  response.later_done.clear();
  if (!thrown) return true;
  if (!scope.IsDone()) {
    logging::DefaultLog(
        logging::Level::kError,
        fmt::format("http: panic completing the answer to {}: {}", remote, ExceptionText(thrown)));
  }
  return false;
}

// A request's scope, a child of the server's. Its end stays with the connection only: a copy in
// the session's frame would cost every connection, idle or held, its size.
Context StartRequestScope(Connection& connection, const Context& base) {
  auto [scope, end] = context::WithCancel(base);
  connection.end_request = std::move(end);
  return scope;
}

void ServerImpl::FellIdle(Connection& connection, Clock::time_point now) {
  connection.idle_since.store(Ticks(now), std::memory_order_relaxed);
  if (starved_.load(std::memory_order_relaxed) && starved_.exchange(false)) {
    asio::post(*ios_.front(), [this] { room_->cancel(); });
  }
}

// A refusal in plain text ("503 Service Unavailable"); a 503 asks the client to come back.
http::Response PlainRefusal(unsigned status) {
  http::Response response{.status = status};
  response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  if (status == kUnavailable) response.headers.Set("Retry-After", std::string(kRetryAfterSeconds));
  response.body =
      fmt::format("{} {}", status,
                  std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status))));
  return response;
}

// An answer with a header field that would split its header block becomes the plain refusal
// `status`, and the field's name is logged.
void GuardHeaderBlock(const http::Request& request, http::Response& response, unsigned status) {
  const std::optional<std::string_view> field = SplittingField(response.headers);
  if (!field) return;
  logging::DefaultLog(logging::Level::kError,
                      fmt::format("http: the answer to {} {} sets header {} with a line break or "
                                  "a name that is not a token; answered {}",
                                  request.method, request.path, *field, status));
  response = PlainRefusal(status);
}

template <typename Stream>
asio::awaitable<void> ServerImpl::Refuse(const std::shared_ptr<Connection>& connection,
                                         Stream& stream, http::Request& request, unsigned status) {
  http::Response response = PlainRefusal(status);
  if (status == kBodyTooLarge && options_.body_too_large) {
    options_.body_too_large(request, response);
    GuardHeaderBlock(request, response, status);
  }
  const std::string_view body = response.Body();
  std::string head = ResponseHead(response, Framing::kLength, body.size(), /*keep_alive=*/false,
                                  /*request_version=*/11);
  const int64_t idle_since = connection->idle_since.exchange(kBusy, std::memory_order_relaxed);
  const boost::system::error_code ec =
      co_await Write(connection, stream, Pieces(asio::buffer(head), asio::buffer(body)));
  connection->idle_since.store(idle_since, std::memory_order_relaxed);
  if (ec) co_return;
  // Drop what the client still sends until it closes, for a bounded time. (Over TLS the stream
  // ends without a closing alert: the answer is whole, and the client reads it to its length.)
  boost::system::error_code ignored;
  connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
  const Clock::time_point now = Clock::now();
  SetDeadline(connection, After(now, kLingerAfterRefusal), now, tick_);
  std::array<char, kReadChunk> sink;
  for (;;) {
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
    if (read_ec) break;
  }
}

void ServerImpl::Run(asio::io_context& io, std::shared_ptr<Connection> connection) {
  // However the session ends, also by an exception or with the io_context, the connection closes
  // and is forgotten, and the scope of a request still in hand ends: when the spawned work's
  // completion handler goes. (Requests' scopes are children of the server's: a scope per
  // connection between them would cost every connection, idle or held, its own. The handler
  // rather than a coroutine of its own: a frame per connection less.)
  struct Finish {
    ServerImpl* server;
    std::shared_ptr<Connection> connection;
    ~Finish() {
      connection->end_request();
      boost::system::error_code ignored;
      connection->watchdog.cancel();
      connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
      connection->socket.close(ignored);
      server->Untrack(connection);
    }
  };
  auto finish = std::make_shared<Finish>(this, connection);
  asio::co_spawn(io, options_.tls ? RunTls(connection) : Session(connection, connection->socket),
                 [finish = std::move(finish)](const std::exception_ptr&) {});
}

asio::awaitable<void> ServerImpl::RunTls(std::shared_ptr<Connection> connection) {
  // The pair current at the accept serves the connection for its life, a reload or not.
  const std::shared_ptr<asio::ssl::context> credentials = options_.tls->Current();
  std::optional<TlsStream> stream;
  try {
    stream.emplace(connection->socket, *credentials);
  } catch (const std::exception& e) {
    logging::DefaultLog(logging::Level::kError, fmt::format("http: TLS session: {}", e.what()));
    co_return;
  }
  // The handshake is part of the first request's wait: it is due by the header time-out (and
  // the read time-out) from the accept on, and until it is done the connection counts as idle,
  // so that eviction and shutdown close a client that stalls in it. A client that speaks plain
  // HTTP, or anything else, fails it and is closed without an answer.
  const Clock::time_point now = Clock::now();
  SetDeadline(connection,
              std::min(After(connection->accepted, options_.header_timeout),
                       After(connection->accepted, options_.read_timeout)),
              now, tick_);
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kNoThrow);
  if (ec) co_return;
  co_await Session(connection, *stream);
}

template <typename Stream>
asio::awaitable<void> ServerImpl::Session(std::shared_ptr<Connection> connection, Stream& stream) {
  Connection& conn = *connection;
  std::string remote;
  {
    boost::system::error_code ec;
    auto peer = conn.socket.remote_endpoint(ec);
    if (!ec) remote = fmt::format("{}:{}", peer.address().to_string(), peer.port());
  }
  beast::flat_buffer buffer;
  RequestReader reader(limits_);
  uint64_t requests = 0;
  for (;;) {
    http::Request request;
    reader.Begin(request);
    Read read = co_await ReadRequest(connection, stream, buffer, reader, /*first=*/requests == 0);
    if (read == Read::kRefused) co_await Refuse(connection, stream, request, reader.Refusal());
    if (read != Read::kRequest) break;
    conn.idle_since.store(kBusy, std::memory_order_relaxed);
    request.remote_address = remote;
    const Context request_scope = StartRequestScope(conn, base_);
    request.context = request_scope;
    conn.handling = ++requests;
    // Most handlers answer without waiting on anything: the watch starts only once the handler
    // has given the thread up, and not at all when it is done by then. A handler that waits
    // (a held request) gives back the read buffer too, unused until the next request.
    asio::post(conn.socket.get_executor(), [connection, number = conn.handling, &buffer] {
      if (connection->handling != number) return;
      if (buffer.size() == 0) buffer.shrink_to_fit();
      WatchHangUp(connection);
    });

    http::Response response;
    bool handled = true;
    try {
      co_await handler_(request, response);
    } catch (const std::exception& e) {
      handled = false;
      logging::DefaultLog(logging::Level::kError,
                          fmt::format("http: panic serving {}: {}", remote, e.what()));
    } catch (...) {
      handled = false;
      logging::DefaultLog(logging::Level::kError, fmt::format("http: panic serving {}", remote));
    }
    reader.GiveBackBody();
    if (handled && response.later && !response.abandon) {
      std::exception_ptr thrown;
      // Called where it stays until its work ends (a coroutine lambda's captures live in it),
      // rather than moved into this frame.
      try {
        co_await response.later(request, response);
      } catch (...) {
        thrown = std::current_exception();
      }
      response.later = nullptr;
      handled = LaterDone(request, response, request_scope, remote, thrown);
    }
    if (handled && !response.abandon) GuardHeaderBlock(request, response, kInternalError);
    const bool bodiless =
        response.status / 100 == 1 || response.status == 204 || response.status == 304;
    const bool head_request = reader.HeadRequest();
    const Framing framing = bodiless                 ? Framing::kNone
                            : !response.stream       ? Framing::kLength
                            : reader.Version() >= 11 ? Framing::kChunked
                                                     : Framing::kUntilClose;
    // A stream keeps the request in hand until its function returns.
    const bool streaming = handled && !response.abandon && !head_request &&
                           (framing == Framing::kChunked || framing == Framing::kUntilClose);
    auto request_done = [&] {
      conn.end_request();
      conn.handling = 0;
      conn.end_request = {};
    };
    if (!streaming) request_done();
    if (!handled || response.abandon) break;

    const bool keep_alive =
        reader.KeepAlive() && !shutting_down_ && (framing != Framing::kUntilClose || head_request);
    if (streaming) {
      const std::string head = ResponseHead(response, framing, 0, keep_alive, reader.Version());
      const bool reusable = co_await RunStream(connection, stream, response, head, request_scope,
                                               framing, keep_alive, remote);
      request_done();
      if (!reusable) break;
      FellIdle(conn, Clock::now());
      continue;
    }
    // An answer's own body waits in memory until the client has taken it all: the bytes of all
    // such bodies are bounded. A shared body costs nothing more per client.
    std::size_t held = 0;
    if (!bodiless && !head_request && !response.shared_body && !response.body.empty() &&
        answers_.Bounded()) {
      if (answers_.TryTake(response.body.size())) {
        held = response.body.size();
      } else {
        response = PlainRefusal(kUnavailable);
      }
    }
    const std::string_view body = response.Body();
    std::string head = ResponseHead(response, framing, body.size(), keep_alive, reader.Version());
    const boost::system::error_code ec = co_await Write(
        connection, stream,
        Pieces(asio::buffer(head), bodiless || head_request || framing != Framing::kLength
                                       ? asio::const_buffer()
                                       : asio::buffer(body)));
    if (held > 0) answers_.Give(held);
    if (ec || !keep_alive) break;
    FellIdle(conn, Clock::now());
  }
}

bool ServerImpl::Track(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  connections_.insert(connection);
  return true;
}

bool ServerImpl::Full() const {
  std::lock_guard lock(mu_);
  return connections_.size() >= max_connections_;
}

void ServerImpl::Untrack(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mu_);
  const bool was_full = connections_.size() >= max_connections_;
  connections_.erase(connection);
  if (connections_.empty()) cv_.notify_all();
  if ((was_full || connection->evicted) && !closed_) {
    asio::post(*ios_.front(), [this, evicted = connection->evicted] {
      if (evicted) evicting_ = false;
      room_->cancel();
    });
  }
}

void ServerImpl::MakeRoom() {
  // One connection at a time is closed for the clients waiting: a wake-up meant for an earlier
  // closing must not close a second one.
  if (evicting_) return;
  // Set first, so that a connection that falls idle from here on wakes the acceptor.
  starved_ = true;
  for (bool looked = false;;) {
    if (candidates_.empty()) {
      if (looked || !FindEvictionCandidates()) return;  // all busy: wait
      looked = true;
    }
    auto [since, candidate] = std::move(candidates_.back());
    candidates_.pop_back();
    std::shared_ptr<Connection> victim = candidate.lock();
    // Busy, or idle again since a later answer, it is not among the idle longest any more.
    if (!victim || victim->idle_since.load(std::memory_order_relaxed) != since) continue;
    starved_ = false;
    evicting_ = true;
    asio::post(victim->socket.get_executor(), [this, victim, since] {
      // Checked again on the connection's own thread, where it could have taken a request.
      if (victim->idle_since.load(std::memory_order_relaxed) == since && victim->socket.is_open()) {
        victim->evicted = true;  // its Untrack ends the eviction
        boost::system::error_code ignored;
        victim->socket.close(ignored);
        return;
      }
      asio::post(*ios_.front(), [this] {
        evicting_ = false;
        room_->cancel();
      });
    });
    return;
  }
}

bool ServerImpl::FindEvictionCandidates() {
  // Every connection that becomes idle after this look is idle for a shorter time than those
  // kept here, so they stay the ones idle longest for as long as they stay idle.
  std::vector<std::pair<int64_t, const std::shared_ptr<Connection>*>> idle;
  std::lock_guard lock(mu_);
  idle.reserve(connections_.size());
  for (const auto& connection : connections_) {
    const int64_t since = connection->idle_since.load(std::memory_order_relaxed);
    if (since != kBusy) idle.emplace_back(since, &connection);
  }
  const std::size_t kept = std::min(idle.size(), kEvictionCandidates);
  auto by_age = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(kept), idle.end(),
                    by_age);
  for (std::size_t i = kept; i-- > 0;) candidates_.emplace_back(idle[i].first, *idle[i].second);
  return kept > 0;
}

Status ServerImpl::Shutdown(const Context& scope) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    shutting_down_ = true;
    cv_.notify_all();
    open.assign(connections_.begin(), connections_.end());
    if (acceptor_) {
      asio::post(*ios_.front(), [this] {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
        room_->cancel();
      });
    }
  }
  for (auto& connection : open) {
    asio::post(connection->socket.get_executor(), [connection] {
      if (connection->idle) {
        boost::system::error_code ignored;
        connection->socket.close(ignored);
      } else if (connection->streaming) {
        connection->end_request.WithCause(http::ErrStreamServerClosed());
      }
    });
  }

  auto wake = scope.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return connections_.empty() || scope.IsDone(); });
    if (!connections_.empty()) return Fail(*scope.Err());
  }
  StopThreads();
  // The threads may have stopped before the close posted above ran; nothing runs on the
  // io_contexts any more, so the listener is closed here, and no later client waits on it.
  if (acceptor_) {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
  }
  return {};
}

void ServerImpl::StopThreads() {
  work_.clear();
  for (auto& io : ios_) io->stop();
  for (auto& thread : threads_) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
  threads_.clear();
}

}  // namespace

const Error& ErrServerClosed() {
  static const Error closed = errors::New("server closed");
  return closed;
}

std::size_t DefaultMaxConnections() {
  constexpr rlim_t kOwnDescriptors = 64;
  // Beyond this a limit is as good as none: the memory of the connections runs out first.
  constexpr rlim_t kLargest = rlim_t{1} << 24;
  rlimit limit{};
  rlim_t descriptors = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    descriptors = limit.rlim_cur == RLIM_INFINITY ? kLargest : std::min(limit.rlim_cur, kLargest);
  }
  return descriptors > kOwnDescriptors + 2 ? (descriptors - kOwnDescriptors) / 2 : 1;
}

unsigned AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::unique_ptr<Server> NewServer(http::Handler handler, Options options) {
  return std::make_unique<ServerImpl>(std::move(handler), std::move(options));
}

}  // namespace tools::http_server
