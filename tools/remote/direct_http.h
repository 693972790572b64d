// The plain-HTTP path of DefaultTransport: HTTP/1.1 over the caller's io_context with Asio and
// the Beast parser, for the exchanges that need nothing that only libcurl gives — an "http" URL
// without user information, no proxy in the environment, no field that changes the framing.
// Everything else (TLS, HTTP/2, proxies, basic authentication, "Expect") goes through libcurl.
//
//   if (auto target = direct_http::Take(request, url)) {
//     co_return co_await direct_http::RoundTrip(io, std::move(request), std::move(*target));
//   }
//
// It keeps the pool's rules: at most kMaxIdleConnections connections open after use per
// io_context (the oldest idle one is closed for a newer), none reused after kIdleConnectionTimeout
// idle, connecting bounded by kConnectTimeout, and the request's context aborts the exchange at
// once with its error. Internal to tools/remote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/url/url_view.hpp>

#include "tools/remote/transport.h"

namespace tools::remote::direct_http {

// Where a request that the plain path takes goes.
struct Target {
  std::string host;  // decoded, for the resolver and the error texts
  // The address an IPv4 or IPv6 literal names; none for a name, which the resolver looks up.
  std::optional<boost::asio::ip::address> address;
  uint16_t port = 80;
  std::string pool_key;    // "host:port" as written
  std::string host_field;  // the Host field's value when the caller sets none
  std::string target;      // path and query as written, "/" for an empty path
};

// The target of a request whose URL has passed the transport's checks (`url` is it parsed),
// when the plain path takes it.
std::optional<Target> Take(const Request& request, boost::urls::url_view url);

// Reads no more of the answer's body than options.max_body_size and opens connections only to
// options.allowed_networks. With a `sink`, the body goes there as it arrives (Transport::Stream)
// and is not bounded.
Task<Result<Response>> RoundTrip(boost::asio::io_context& io, Request request, Target target,
                                 const NetworkOptions& options, const BodySink* sink = nullptr);

// "200 OK"; the standard reason phrase when the peer sent none.
std::string StatusText(unsigned code, std::string_view reason);

}  // namespace tools::remote::direct_http
