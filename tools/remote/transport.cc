// DefaultTransport: libcurl driven by the caller's io_context through curl's multi-socket
// interface.
//
// Every io_context that sends requests gets one Pool (an Asio service of that context), holding
// one curl multi handle and with it the connection cache, so an exchange and its connections
// stay on the thread that runs the context. curl tells the pool which sockets to watch and when
// its next time-out is due; the pool waits for that readiness with Asio (the sockets are opened
// by the pool, so Asio owns them) and hands each event back to curl. Everything the pool does
// runs on one strand, so an io_context that several threads run is safe too.
//
// An exchange completes on the caller's executor. Ending the request's context posts an abort
// to the strand, which takes the transfer out of the multi handle (curl then closes its
// connection) and completes the exchange with the context's error.
#include "tools/remote/transport.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include "tools/remote/direct_http.h"
#include "tools/remote/redact.h"
#include "tools/text/text.h"

namespace tools::remote {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;
using Completion = asio::any_completion_handler<void(Result<Response>)>;

// Easy handles kept for reuse per pool: setting one up is most of a small exchange's cost.
constexpr size_t kMaxSpareHandles = 256;
// curl's own fields, sent empty (which switches them off) unless the caller sets them.
constexpr std::string_view kSuppressedFields[] = {"Accept", "Expect", "Content-Type"};

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL checks that curl would make differently: it would guess a scheme for "//host/path"
// and speak any protocol it knows. Gives the parsed URL, which views `url`.
Result<boost::urls::url_view> CheckUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    return Fail(
        errors::New(fmt::format("parse \"{}\": {}", RedactUrl(url), parsed.error().message())));
  }
  auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return Fail(errors::New(fmt::format("unsupported protocol scheme \"{}\"", parsed->scheme())));
  }
  if (parsed->encoded_host().empty()) return Fail(errors::New("no host in request URL"));
  return *parsed;
}

std::string_view ProtocolName(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return "HTTP/1.0";
    case CURL_HTTP_VERSION_2_0:
      return "HTTP/2";
    case CURL_HTTP_VERSION_3:
      return "HTTP/3";
    default:
      return "HTTP/1.1";
  }
}

class Pool;

// One exchange in flight. Owned by the pool while curl works on it; the context's cancellation
// callback holds it weakly.
struct Exchange {
  Exchange(Pool& pool, Request request, const NetworkOptions& options, const BodySink* sink,
           Completion handler, asio::any_io_executor caller, asio::io_context& io)
      : pool(pool),
        request(std::move(request)),
        max_body_size(sink == nullptr ? options.max_body_size : 0),
        allowed_networks(options.allowed_networks),
        ca_file(options.ca_file),
        connect_timeout(options.connect_timeout.count() > 0
                            ? options.connect_timeout
                            : std::chrono::milliseconds(kConnectTimeout)),
        sink(sink != nullptr ? *sink : BodySink()),
        handler(std::move(handler)),
        caller(std::move(caller)),
        work(io.get_executor()) {}

  Pool& pool;
  Request request;
  const int64_t max_body_size;
  const Networks allowed_networks;
  const std::string ca_file;
  const std::chrono::milliseconds connect_timeout;
  // A streamed answer's body goes here instead of into the response.
  const BodySink sink;
  bool sink_stopped = false;
  Response response;
  Completion handler;
  // Where the handler runs: the caller's executor.
  asio::any_io_executor caller;
  // The caller's io_context does not run out of work while the exchange waits.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  DoneSubscription cancel_subscription;
  CURL* easy = nullptr;
  curl_slist* fields = nullptr;
  std::string reason;          // of the last status line
  unsigned header_status = 0;  // of the last status line
  bool finished = false;
  // The answer's body passed max_body_size, or its header block declared one that does.
  bool body_too_large = false;
  // The last connection that the allowed networks refused.
  std::optional<Error> refused;
  std::array<char, CURL_ERROR_SIZE> error{};
};

// A socket that curl uses, as Asio sees it. Readiness waits carry the generation they were
// started in, so a wait cancelled when curl stopped watching the socket is ignored even if curl
// watches it again before the cancelled wait's handler runs.
struct Watch {
  explicit Watch(const Strand& strand) : descriptor(strand) {}
  asio::posix::stream_descriptor descriptor;
  bool owned = false;  // opened by the pool: closed by it at curl's request
  bool gone = false;
  int wanted = 0;                 // CURL_POLL_IN / CURL_POLL_OUT bits
  std::array<bool, 2> waiting{};  // [0]: read, [1]: write
  uint64_t generation = 0;
};

class Pool final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Pool(asio::io_context& io)
      : service(io), io_(io), strand_(asio::make_strand(io)), timer_(strand_) {
    InitCurlOnce();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) throw Panic("tools remote curl_multi_init failed");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Pool::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Pool::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // Connections kept open after use; the pool is per thread, so per host too.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    // The system's store of authorities as curl was built to find it, for exchanges without a
    // file of their own.
    if (CURL* easy = curl_easy_init(); easy != nullptr) {
      char* path = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) {
        system_ca_file_ = path;
      }
      path = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &path) == CURLE_OK && path != nullptr) {
        system_ca_path_ = path;
      }
      curl_easy_cleanup(easy);
    }
    for (std::string_view name : kSuppressedFields) {
      curl_slist* next = curl_slist_append(plain_fields_, fmt::format("{}:", name).c_str());
      if (next == nullptr) throw Panic("tools remote curl_slist_append failed");
      plain_fields_ = next;
    }
  }

  ~Pool() override { shutdown(); }

  template <typename Token>
  auto AsyncExchange(Request request, const NetworkOptions& options, const BodySink* sink,
                     Token&& token) {
    return asio::async_initiate<Token, void(Result<Response>)>(
        [this, &options, sink](auto handler, Request request) {
          asio::any_io_executor caller = asio::get_associated_executor(handler, io_.get_executor());
          auto exchange = std::make_shared<Exchange>(*this, std::move(request), options, sink,
                                                     Completion(std::move(handler)),
                                                     std::move(caller), io_);
          asio::post(strand_, [this, exchange] { Start(exchange); });
        },
        token, std::move(request));
  }

 private:
  void shutdown() override {
    if (multi_ == nullptr) return;
    // Handlers are destroyed, not called, as for every operation of a context that goes away.
    auto active = std::move(active_);
    active_.clear();
    for (auto& [easy, exchange] : active) {
      exchange->finished = true;
      exchange->cancel_subscription.Reset();
      curl_multi_remove_handle(multi_, easy);
      FreeHandle(*exchange, /*keep=*/false);
    }
    for (CURL* easy : spare_) curl_easy_cleanup(easy);
    spare_.clear();
    curl_slist_free_all(plain_fields_);
    plain_fields_ = nullptr;
    // Closes the cached connections through OnCloseSocket.
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    for (auto& [fd, watch] : watches_) {
      watch->gone = true;
      boost::system::error_code ignored;
      if (watch->owned) {
        watch->descriptor.close(ignored);
      } else {
        watch->descriptor.release();
      }
    }
    watches_.clear();
    timer_.cancel();
    active.clear();
  }

  void Start(const std::shared_ptr<Exchange>& exchange) {
    const Context& ctx = exchange->request.context;
    if (auto err = ctx.Err()) return Complete(exchange, Fail(*err));
    long timeout_ms = 0;
    if (auto deadline = ctx.Deadline()) {
      auto left = *deadline - Context::Clock::now();
      if (left <= Context::Clock::duration::zero()) {
        return Complete(exchange, Fail(context::DeadlineExceeded()));
      }
      timeout_ms = std::max<long>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }

    if (!spare_.empty()) {
      exchange->easy = spare_.back();
      spare_.pop_back();
    } else {
      exchange->easy = NewHandle();
      if (exchange->easy == nullptr) {
        return Complete(exchange, Fail(errors::New("tools remote curl_easy_init failed")));
      }
    }
    if (auto configured = Configure(*exchange, timeout_ms); !configured) {
      FreeHandle(*exchange, /*keep=*/false);
      return Complete(exchange, Fail(configured.error()));
    }
    if (CURLMcode code = curl_multi_add_handle(multi_, exchange->easy); code != CURLM_OK) {
      FreeHandle(*exchange, /*keep=*/false);
      return Complete(exchange, Fail(errors::New(curl_multi_strerror(code))));
    }
    active_.emplace(exchange->easy, exchange);

    // The callback may run on any thread, or right here when the context has just ended.
    exchange->cancel_subscription = ctx.OnDone([this, weak = std::weak_ptr<Exchange>(exchange)] {
      asio::post(strand_, [this, weak] {
        if (auto exchange = weak.lock()) Abort(exchange);
      });
    });
  }

  // A handle with the options that every exchange shares. Handles are kept for reuse without
  // curl_easy_reset, which would free and set all of these again for each exchange.
  CURL* NewHandle() {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return nullptr;
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // The path goes out as the caller wrote it, "/../" included.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Pool::OnHeader);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Pool::OnBody);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Pool::OnOpenSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Pool::OnCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    // A proxy's answer to CONNECT is not the peer's answer.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(std::chrono::milliseconds(kExpectContinueTimeout).count()));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnectionTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    return easy;
  }

  // The options of this exchange. A reused handle still holds those of its previous exchange,
  // so each one that an exchange may set is set here every time.
  Status Configure(Exchange& exchange, long timeout_ms) {
    CURL* easy = exchange.easy;
    const Request& request = exchange.request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange.error.data());
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);  // 0: none
    // curl's connect time-out covers the TCP connection and the TLS handshake together.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(exchange.connect_timeout.count()));
    // Peers' certificates are checked against the configured authorities alone, or else the
    // system's store. Set each time: transports with different files share the pool's handles.
    if (exchange.ca_file.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO,
                       system_ca_file_ ? system_ca_file_->c_str() : nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH,
                       system_ca_path_ ? system_ca_path_->c_str() : nullptr);
    } else {
      curl_easy_setopt(easy, CURLOPT_CAINFO, exchange.ca_file.c_str());
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }

    if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    } else if (request.method == "GET" && request.body.empty()) {
      // Also ends a previous exchange's HEAD or POST.
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    } else {
      // After a HEAD the answer would otherwise be read without its body.
      curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST,
                       request.method != "POST" ? request.method.c_str() : nullptr);
    }

    // Only what the caller set goes out (besides Host, Content-Length and authorization):
    // curl's own Accept, Expect and form Content-Type are switched off unless given. A request
    // without fields of its own (most probes) uses the pool's ready-made list.
    if (request.headers.Fields().empty() && request.host.empty()) {
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, plain_fields_);
      return {};
    }
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(exchange.fields, line.c_str());
      if (next == nullptr) return false;
      exchange.fields = next;
      return true;
    };
    bool ok = true;
    for (const auto& [name, value] : request.headers.Fields()) {
      ok = ok && add(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!request.host.empty()) ok = ok && add("Host: " + request.host);
    for (std::string_view name : kSuppressedFields) {
      if (!request.headers.Get(name)) ok = ok && add(std::string(name) + ":");
    }
    if (!ok) return Fail(errors::New("tools remote curl_slist_append failed"));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, exchange.fields);
    return {};
  }

  // Gives the easy handle back for reuse (or frees it) and the header list. A kept handle drops
  // its references to the exchange, which goes away now.
  void FreeHandle(Exchange& exchange, bool keep) {
    if (exchange.easy != nullptr) {
      if (keep && spare_.size() < kMaxSpareHandles) {
        curl_easy_setopt(exchange.easy, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(exchange.easy, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(exchange.easy, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(exchange.easy, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(exchange.easy, CURLOPT_OPENSOCKETDATA, nullptr);
        spare_.push_back(exchange.easy);
      } else {
        curl_easy_cleanup(exchange.easy);
      }
      exchange.easy = nullptr;
    }
    curl_slist_free_all(exchange.fields);
    exchange.fields = nullptr;
  }

  void Complete(const std::shared_ptr<Exchange>& exchange, Result<Response> result) {
    exchange->finished = true;
    exchange->cancel_subscription.Reset();
    auto work = std::move(exchange->work);
    asio::post(exchange->caller,
               [handler = std::move(exchange->handler), result = std::move(result)]() mutable {
                 std::move(handler)(std::move(result));
               });
  }

  void Abort(const std::shared_ptr<Exchange>& exchange) {
    if (exchange->finished) return;
    auto it = active_.find(exchange->easy);
    if (it == active_.end()) return;
    active_.erase(it);
    curl_multi_remove_handle(multi_, exchange->easy);
    // The connection was left mid-exchange; curl closed it, so the handle is clean to reuse.
    FreeHandle(*exchange, /*keep=*/true);
    auto err = exchange->request.context.Err();
    Complete(exchange, Fail(err ? *err : context::Canceled()));
  }

  void Finish(CURL* easy, CURLcode code) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    std::shared_ptr<Exchange> exchange = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    Result<Response> result = Fail(errors::New(""));
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && exchange->sink_stopped)) {
      result = Answer(*exchange);
    } else {
      result = Fail(ErrorOf(*exchange, code));
    }
    FreeHandle(*exchange, /*keep=*/true);
    Complete(exchange, std::move(result));
  }

  Response Answer(Exchange& exchange) {
    long code = 0;
    long version = 0;
    curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(exchange.easy, CURLINFO_HTTP_VERSION, &version);
    Response response = std::move(exchange.response);
    response.status_code = static_cast<unsigned>(code);
    response.status = direct_http::StatusText(response.status_code, exchange.reason);
    response.protocol = ProtocolName(version);
    if (response.headers_received == Context::Clock::time_point{}) {
      response.headers_received = Context::Clock::now();
    }
    return response;
  }

  Error ErrorOf(const Exchange& exchange, CURLcode code) {
    // The callbacks that stop a transfer make curl report a write or connect error.
    if (exchange.body_too_large) return BodyTooLarge(exchange.max_body_size);
    if (exchange.refused && code == CURLE_COULDNT_CONNECT) return *exchange.refused;
    const Context& ctx = exchange.request.context;
    if (code == CURLE_OPERATION_TIMEDOUT) {
      // The time-out given to curl was the context's deadline, which has passed now even if
      // the context has not noticed yet.
      auto deadline = ctx.Deadline();
      if (deadline && Context::Clock::now() >= *deadline) return context::DeadlineExceeded();
    }
    if (auto err = ctx.Err()) return *err;
    const char* text = exchange.error[0] != '\0' ? exchange.error.data() : curl_easy_strerror(code);
    return errors::New(text);
  }

  void SocketAction(curl_socket_t fd, int events) {
    if (multi_ == nullptr) return;
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      // Finish invalidates the message.
      CURL* easy = message->easy_handle;
      CURLcode code = message->data.result;
      Finish(easy, code);
    }
  }

  void Arm(const std::shared_ptr<Watch>& watch, curl_socket_t fd) {
    for (int direction = 0; direction < 2; ++direction) {
      const int bit = direction == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
      if ((watch->wanted & bit) == 0 || watch->waiting[direction]) continue;
      watch->waiting[direction] = true;
      watch->descriptor.async_wait(
          direction == 0 ? asio::posix::descriptor_base::wait_read
                         : asio::posix::descriptor_base::wait_write,
          [this, watch, fd, direction, generation = watch->generation](
              boost::system::error_code ec) { OnReady(watch, fd, direction, generation, ec); });
    }
  }

  void OnReady(const std::shared_ptr<Watch>& watch, curl_socket_t fd, int direction,
               uint64_t generation, boost::system::error_code ec) {
    if (watch->gone || generation != watch->generation) return;
    watch->waiting[direction] = false;
    if (ec == asio::error::operation_aborted) return;
    const int bit = direction == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
    if ((watch->wanted & bit) == 0) return;
    SocketAction(fd, ec ? CURL_CSELECT_ERR : (direction == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
    if (!watch->gone) Arm(watch, fd);
  }

  // curl's socket callback: which readiness of `fd` it waits for now.
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* pool_ptr, void*) {
    auto& pool = *static_cast<Pool*>(pool_ptr);
    auto it = pool.watches_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == pool.watches_.end()) return 0;
      Watch& watch = *it->second;
      watch.wanted = 0;
      // An idle connection must not keep its context running.
      if (watch.waiting[0] || watch.waiting[1]) {
        boost::system::error_code ignored;
        watch.descriptor.cancel(ignored);
        ++watch.generation;
        watch.waiting = {};
      }
      // A socket of curl's own (the resolver's wake-up pipe) is closed by curl after this.
      if (!watch.owned) {
        watch.gone = true;
        watch.descriptor.release();
        pool.watches_.erase(it);
      }
      return 0;
    }
    if (it == pool.watches_.end()) {
      auto watch = std::make_shared<Watch>(pool.strand_);
      boost::system::error_code ec;
      watch->descriptor.assign(fd, ec);
      if (ec) return -1;
      it = pool.watches_.emplace(fd, std::move(watch)).first;
    }
    it->second->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
    pool.Arm(it->second, fd);
    return 0;
  }

  // curl's timer callback: when to call it back without socket activity. curl moves its time-out
  // several times per transfer; setting the Asio timer each time would reprogram the kernel
  // timer each time, so the timer is only moved earlier, and a wake-up before curl's time just
  // waits on.
  static int OnTimer(CURLM*, long timeout_ms, void* pool_ptr) {
    auto& pool = *static_cast<Pool*>(pool_ptr);
    if (timeout_ms < 0) {
      pool.curl_due_.reset();
      // Nothing is due: the context must be free to run out of work.
      if (pool.timer_armed_) {
        pool.timer_armed_.reset();
        ++pool.timer_generation_;
        pool.timer_.cancel();
      }
      return 0;
    }
    if (timeout_ms == 0) {
      // As soon as possible, but not from inside curl.
      pool.curl_due_.reset();
      if (!pool.timeout_posted_) {
        pool.timeout_posted_ = true;
        asio::post(pool.strand_, [&pool] {
          pool.timeout_posted_ = false;
          pool.SocketAction(CURL_SOCKET_TIMEOUT, 0);
        });
      }
      return 0;
    }
    pool.curl_due_ = Context::Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!pool.timer_armed_ || *pool.curl_due_ < *pool.timer_armed_) pool.ArmTimer(*pool.curl_due_);
    return 0;
  }

  void ArmTimer(Context::Clock::time_point when) {
    timer_armed_ = when;
    timer_.expires_at(when);
    timer_.async_wait([this, generation = ++timer_generation_](boost::system::error_code ec) {
      if (ec || generation != timer_generation_) return;
      timer_armed_.reset();
      if (!curl_due_) return;
      if (*curl_due_ > Context::Clock::now()) return ArmTimer(*curl_due_);
      curl_due_.reset();
      SocketAction(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  // The address a socket is opened for, when it is an IP one.
  static std::optional<asio::ip::tcp::endpoint> EndpointOf(const curl_sockaddr& address) {
    if (address.family == AF_INET && address.addrlen >= sizeof(sockaddr_in)) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(address.addr);
      return asio::ip::tcp::endpoint(asio::ip::address_v4(ntohl(in.sin_addr.s_addr)),
                                     ntohs(in.sin_port));
    }
    if (address.family == AF_INET6 && address.addrlen >= sizeof(sockaddr_in6)) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address.addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6.sin6_addr.s6_addr), std::end(in6.sin6_addr.s6_addr), bytes.begin());
      return asio::ip::tcp::endpoint(asio::ip::address_v6(bytes, in6.sin6_scope_id),
                                     ntohs(in6.sin6_port));
    }
    return std::nullopt;
  }

  // curl asks for a socket for each address it tries, redirect hops and proxies included, after
  // name resolution: the allowed networks are checked here. A refused address makes curl try
  // the next one, if any.
  static curl_socket_t OnOpenSocket(void* exchange_ptr, curlsocktype, curl_sockaddr* address) {
    auto& exchange = *static_cast<Exchange*>(exchange_ptr);
    auto& pool = exchange.pool;
    if (!exchange.allowed_networks.AllowsAny()) {
      auto endpoint = EndpointOf(*address);
      if (!endpoint || !exchange.allowed_networks.Allows(endpoint->address())) {
        exchange.refused = endpoint ? AddressNotAllowed(endpoint->address(), endpoint->port())
                                    : errors::New("connection refused: not an IP address");
        return CURL_SOCKET_BAD;
      }
    }
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    auto watch = std::make_shared<Watch>(pool.strand_);
    boost::system::error_code ec;
    watch->descriptor.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    watch->owned = true;
    pool.watches_[fd] = std::move(watch);
    return fd;
  }

  static int OnCloseSocket(void* pool_ptr, curl_socket_t fd) {
    auto& pool = *static_cast<Pool*>(pool_ptr);
    auto it = pool.watches_.find(fd);
    if (it == pool.watches_.end()) return ::close(fd);
    it->second->gone = true;
    boost::system::error_code ec;
    it->second->descriptor.close(ec);
    pool.watches_.erase(it);
    return ec ? 1 : 0;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* exchange_ptr) {
    auto& exchange = *static_cast<Exchange*>(exchange_ptr);
    const size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    Response& response = exchange.response;

    if (line.starts_with("HTTP/")) {
      // A new status line: an interim answer (100 Continue) before it is forgotten.
      response.headers = {};
      exchange.reason.clear();
      exchange.header_status = 0;
      std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
      rest = text::TrimOws(rest);
      std::string_view digits = rest.substr(0, rest.find(' '));
      std::from_chars(digits.data(), digits.data() + digits.size(), exchange.header_status);
      if (digits.size() < rest.size()) exchange.reason = text::TrimOws(rest.substr(digits.size()));
    } else if (line.empty()) {
      if (exchange.header_status >= 200) {
        response.headers_received = Context::Clock::now();
        if (DeclaresTooLong(exchange)) {
          exchange.body_too_large = true;
          return 0;  // curl ends the transfer
        }
      }
    } else if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded continuation line: not a field of its own, and dropped.
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      response.headers.Add(std::string(line.substr(0, colon)),
                           std::string(text::TrimOws(line.substr(colon + 1))));
    }
    return length;
  }

  // Whether the final header block declares a body longer than the exchange takes.
  static bool DeclaresTooLong(const Exchange& exchange) {
    const unsigned status = exchange.header_status;
    if (exchange.max_body_size <= 0 || exchange.request.method == "HEAD" || status == 204 ||
        status == 304) {
      return false;
    }
    auto length = exchange.response.headers.Get("Content-Length");
    if (!length) return false;
    uint64_t declared = 0;
    auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), declared);
    // A length too large for 64 bits is too large for any bound; other junk is curl's to judge.
    if (error == std::errc::result_out_of_range) return true;
    return error == std::errc() && declared > static_cast<uint64_t>(exchange.max_body_size);
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* exchange_ptr) {
    auto& exchange = *static_cast<Exchange*>(exchange_ptr);
    const size_t length = size * count;
    if (exchange.sink) {
      if (exchange.sink(std::string_view(data, length))) return length;
      exchange.sink_stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (exchange.max_body_size > 0 &&
        exchange.response.body.size() + length > static_cast<uint64_t>(exchange.max_body_size)) {
      exchange.body_too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    exchange.response.body.append(data, length);
    return length;
  }

  asio::io_context& io_;
  Strand strand_;
  asio::steady_timer timer_;
  std::optional<Context::Clock::time_point> curl_due_;     // when curl wants to be called
  std::optional<Context::Clock::time_point> timer_armed_;  // when timer_ fires
  uint64_t timer_generation_ = 0;
  bool timeout_posted_ = false;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::shared_ptr<Exchange>> active_;
  std::vector<CURL*> spare_;
  // "Accept:", "Expect:", "Content-Type:", for exchanges without fields of their own.
  curl_slist* plain_fields_ = nullptr;
  std::optional<std::string> system_ca_file_;
  std::optional<std::string> system_ca_path_;
};

// Plain "http" exchanges that need nothing of libcurl's take the direct path (direct_http.h)
// unless `plain_path` is off; all others go to the curl pool.
class NetworkTransport final : public Transport {
 public:
  explicit NetworkTransport(NetworkOptions options) : options_(std::move(options)) {}

  // Not a coroutine itself, so the whole-body path costs no frame more than before.
  Task<Result<Response>> RoundTrip(Request request) const override {
    return Send(std::move(request), nullptr);
  }

  Task<Result<Response>> Stream(Request request, BodySink sink) const override {
    co_return co_await Send(std::move(request), &sink);
  }

 private:
  Task<Result<Response>> Send(Request request, const BodySink* sink) const {
    auto url = CheckUrl(request.url);
    if (!url) co_return Fail(url.error());
    if (auto err = request.context.Err()) co_return Fail(*err);
    auto executor = co_await asio::this_coro::executor;
    asio::io_context* io = nullptr;
    if (auto* plain = executor.target<asio::io_context::executor_type>()) {
      io = &plain->context();
    } else if (auto* strand = executor.target<Strand>()) {
      io = &strand->get_inner_executor().context();
    } else {
      throw Panic("tools remote DefaultTransport needs an io_context executor");
    }
    if (!options_.curl_only) {
      if (auto target = direct_http::Take(request, *url)) {
        co_return co_await direct_http::RoundTrip(*io, std::move(request), std::move(*target),
                                                  options_, sink);
      }
    }
    co_return co_await asio::use_service<Pool>(*io).AsyncExchange(std::move(request), options_,
                                                                  sink, asio::use_awaitable);
  }

  const NetworkOptions options_;
};

}  // namespace

Task<Result<Response>> Transport::Stream(Request request, BodySink sink) const {
  auto answer = co_await RoundTrip(std::move(request));
  if (answer && !answer->body.empty()) {
    sink(answer->body);
    answer->body.clear();
  }
  co_return answer;
}

Error BodyTooLarge(int64_t max_body_size) {
  return errors::New(fmt::format("response body larger than {} bytes", max_body_size));
}

std::shared_ptr<const Transport> NewNetworkTransport(NetworkOptions options) {
  return std::make_shared<const NetworkTransport>(std::move(options));
}

std::shared_ptr<const Transport> DefaultTransport() {
  static const auto* transport = new std::shared_ptr<const Transport>(NewNetworkTransport({}));
  return *transport;
}

std::shared_ptr<const Transport> CurlTransport() {
  static const auto* transport =
      new std::shared_ptr<const Transport>(NewNetworkTransport({.curl_only = true}));
  return *transport;
}

}  // namespace tools::remote
