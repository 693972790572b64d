/*
 * Opens and closes the server span of an HTTP request. Start takes the parent from the headers or
 * the request's context, names the span and gathers what is known before the handlers run. End
 * adds the status, response size and error text, then ends the span. Both are const and keep
 * nothing in the ServerTracing, so the caller holds the StartedSpan between the two calls.
 */
#include "tools/tracing/http_server.h"

#include <fmt/format.h>

#include <charconv>

#include "tools/tracing/text.h"

namespace tools::tracing {
namespace {

struct HostPort {
  std::string_view host;
  int port = -1;  // -1: none given
};

// Splits "host:port", "[v6]:port", "host" or "[v6]".
HostPort SplitHostPort(std::string_view text) {
  // Text that cannot be split comes back whole as the host, with port -1.
  HostPort result{.host = text};
  size_t colon;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return result;
    // For "[::1]:9000" `close` is 4, so the host is "::1" and the colon is found at 5.
    result.host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':') return result;
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string_view::npos) return result;
    result.host = text.substr(0, colon);
  }
  std::string_view digits = text.substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The port counts only when all of the rest is a number in range: "80x", "70000" and an empty
  // rest leave it at -1, though the host is still split off.
  if (ec == std::errc() && end == digits.data() + digits.size() && port >= 0 && port <= 65535) {
    result.port = port;
  }
  return result;
}

}  // namespace

ServerTracing::ServerTracing(std::string server_name, ServerTracingOptions options)
    : server_name_(std::move(server_name)),
      tls_(options.tls),
      tracer_((options.provider ? options.provider : GlobalTracerProvider())
                  ->GetTracer(kServerTracerName)),
      propagator_(options.propagator ? std::move(options.propagator) : GlobalPropagator()) {}

StartedSpan ServerTracing::Start(const http::Request& request,
                                 const ServerRequestDetails& details) const {
  Context parent = propagator_->Extract(request.context, request.headers);
  std::string name = request.route.empty()
                         ? fmt::format(fmt::runtime(kRouteNotFoundSpanName), request.method)
                         : request.route;
  // Without recording, the caller still gets a started span to work with, but the cost of building
  // the attributes is saved.
  if (!tracer_.Records())
    return tracer_.Start(parent, std::move(name), {.kind = SpanKind::kServer});

  // Each key is added at most once below, so plain push_back keeps the keys unique.
  Attributes attributes{
      {std::string(kHttpMethod), request.method},
      {std::string(kHttpScheme), std::string(tls_ ? "https" : "http")},
      {std::string(kHttpFlavor), std::string(details.flavor)},
      {std::string(kNetHostName), server_name_},
  };
  // The port the client addressed, when it is not the scheme's default.
  if (auto host = request.headers.Get("Host")) {
    int port = SplitHostPort(*host).port;
    // Without TLS, port 8080 is recorded and 80 is left out; a missing or malformed port is -1 and
    // fails the first test.
    if (port > 0 && port != (tls_ ? 443 : 80)) {
      attributes.push_back({std::string(kNetHostPort), int64_t{port}});
    }
  }
  if (!request.target.empty()) attributes.push_back({std::string(kHttpTarget), request.target});
  if (!request.route.empty()) attributes.push_back({std::string(kHttpRoute), request.route});
  HostPort peer = SplitHostPort(request.remote_address);
  if (!peer.host.empty()) {
    attributes.push_back({std::string(kNetSockPeerAddr), std::string(peer.host)});
    if (peer.port > 0) attributes.push_back({std::string(kNetSockPeerPort), int64_t{peer.port}});
  }
  if (auto agent = request.headers.Get("User-Agent"); agent && !agent->empty()) {
    attributes.push_back({std::string(kHttpUserAgent), std::string(*agent)});
  }
  if (auto forwarded = request.headers.Get("X-Forwarded-For")) {
    // Takes the first entry of the list; with no comma, find gives npos and substr keeps the whole
    // text.
    std::string_view client = TrimOws(forwarded->substr(0, forwarded->find(',')));
    if (!client.empty()) attributes.push_back({std::string(kHttpClientIp), std::string(client)});
  }
  if (!request.body.empty()) {
    attributes.push_back(
        {std::string(kHttpRequestContentLength), static_cast<int64_t>(request.body.size())});
  }

  return tracer_.Start(parent, std::move(name),
                       {.kind = SpanKind::kServer, .attributes = std::move(attributes)});
}

void ServerTracing::End(Span& span, const http::Response& response,
                        std::string_view errors_text) const {
  if (!span.IsRecording()) return;
  span.SetAttribute(std::string(kHttpStatusCode), static_cast<int64_t>(response.status));
  if (!response.Body().empty()) {
    span.SetAttribute(std::string(kHttpResponseContentLength),
                      static_cast<int64_t>(response.Body().size()));
  }
  // A 404 leaves the span's status unset, while 503 or a status of 0 marks it failed.
  if (response.status < 100 || response.status >= 500) span.SetStatus(StatusCode::kError);
  if (!errors_text.empty()) span.SetAttribute(std::string(kHttpErrors), std::string(errors_text));
  // Comes last, so that what is set above belongs to the span when it ends.
  span.End();
}

}  // namespace tools::tracing
