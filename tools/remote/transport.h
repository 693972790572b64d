// What one outbound exchange trades in, and the transport that carries it: a request record in,
// a response record (status, headers, whole body) out. Layers (logging, tracing) are transports
// over an inner transport; DefaultTransport() is the one that talks to the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tools/context/context.h"
#include "tools/errors/errors.h"
#include "tools/http/message.h"
#include "tools/remote/networks.h"

namespace tools::remote {

template <typename T>
using Task = boost::asio::awaitable<T>;

struct Request {
  // Cancellation, deadline and the trace parent of the exchange.
  Context context;
  std::string method = "GET";
  // Absolute "http" or "https" URL; user information in it is sent as basic authentication.
  std::string url;
  http::Headers headers;
  std::string body;
  // The Host field to send; empty: the host of the URL.
  std::string host;
};

struct Response {
  unsigned status_code = 0;
  // The code and its reason phrase, "503 Service Unavailable".
  std::string status;
  // "HTTP/1.1" or "HTTP/2".
  std::string protocol;
  http::Headers headers;
  // The whole body: transports read it before they answer.
  std::string body;
  // When the header block had arrived; the epoch when the transport does not tell.
  Context::Clock::time_point headers_received{};
};

// Takes a streamed answer's body piece by piece as it arrives, on the thread that runs the
// caller's io_context; false stops the reading: the exchange then ends with the answer so far and
// its connection is closed.
using BodySink = std::function<bool(std::string_view piece)>;

// One exchange: sends the request and gives back the response it got, whatever its status.
// Implementations are safe for concurrent use.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Task<Result<Response>> RoundTrip(Request request) const = 0;
  // RoundTrip for an answer that lasts (a stream of events): the body goes to `sink` as it
  // arrives, and the response comes back with an empty body once it has ended, the sink stopped
  // it, or the context ended (then with the context's error). No body bound applies: the sink
  // keeps what it needs. A layer that does not override this reads the body whole through
  // RoundTrip and hands it over in one piece.
  virtual Task<Result<Response>> Stream(Request request, BodySink sink) const;
};

// A plain function presented as a transport.
class RoundTripper final : public Transport {
 public:
  using Function = std::function<Task<Result<Response>>(Request)>;
  explicit RoundTripper(Function function) : function_(std::move(function)) {}
  Task<Result<Response>> RoundTrip(Request request) const override {
    return function_(std::move(request));
  }

 private:
  Function function_;
};

// The connection pool's fixed settings. The pool belongs to the caller's io_context, so these
// hold per I/O thread.
inline constexpr long kMaxIdleConnections = 100;  // in all, so per host too
inline constexpr std::chrono::seconds kIdleConnectionTimeout{90};
// Covers the TCP connection and the TLS handshake together.
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kExpectContinueTimeout{1};

// What the network transport may take in and reach.
struct NetworkOptions {
  // The largest answer body read, in bytes; 0: no bound. An answer whose body passes it fails the
  // exchange with BodyTooLarge; one whose header block declares a longer body fails before a
  // byte of it is read. The reading stops there, so no more than this is ever held.
  int64_t max_body_size = 0;
  // The addresses connections may be opened to, redirects included, checked after name
  // resolution (a name that resolves only to forbidden addresses fails with AddressNotAllowed).
  // With a proxy, the address checked is the proxy's.
  Networks allowed_networks;
  // libcurl for every exchange: the plain path is never taken.
  bool curl_only = false;
  // PEM file of the authorities that "https" peers' certificates must chain to, in place of the
  // system's store; empty: the system's store. A certificate that does not verify fails the
  // exchange like any transport failure.
  std::string ca_file;
  // Bounds opening a connection (TCP and TLS handshake); zero: kConnectTimeout.
  std::chrono::milliseconds connect_timeout{0};
};

// The error of an answer whose body passes NetworkOptions::max_body_size.
Error BodyTooLarge(int64_t max_body_size);

// The library's own transport on the caller's io_context: keep-alive pool, proxies from the
// standard environment variables (http_proxy, https_proxy, no_proxy, all_proxy), HTTP/2 when a
// TLS peer offers it, no cookies, no time-out beyond the request context's deadline, no
// redirects and no retries (but one: an exchange that a kept connection's peer ends before any
// answer is sent again on a new connection). Refuses URLs that are not "http" or "https". The
// caller's executor must belong to an io_context.
//
// libcurl carries every exchange except plain "http" ones that need nothing of it (no proxy in
// the environment, no user information, no "Expect" or framing fields of the caller's): those
// go over HTTP/1.1 on Asio directly, at a fraction of the cost, with the same pool limits.
std::shared_ptr<const Transport> NewNetworkTransport(NetworkOptions options);
// NewNetworkTransport without bounds, shared.
std::shared_ptr<const Transport> DefaultTransport();
// DefaultTransport with libcurl for every exchange.
std::shared_ptr<const Transport> CurlTransport();

}  // namespace tools::remote
