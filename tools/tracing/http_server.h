// Server spans of incoming HTTP requests, for the HTTP server's tracing layer.
//
//   ServerTracing tracing("discovery");          // once, after Setup
//   // per request, after routing has set request.route (empty when no route matched):
//   auto [ctx, span] = tracing.Start(request);   // parent: "traceparent" or request.context's span
//   request.context = ctx;                       // later layers and handlers see the span
//   ... run the rest of the chain ...
//   tracing.End(*span, response, errors_text);   // status code, 5xx = error, then End()
//   request.context = original_context;
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tools/http/message.h"
#include "tools/tracing/propagation.h"
#include "tools/tracing/tracer.h"

namespace tools::tracing {

// The span name of a request that matched no route: the method fills the placeholder.
inline constexpr std::string_view kRouteNotFoundSpanName = "HTTP {} route not found";

// The instrumentation name of server spans.
inline constexpr std::string_view kServerTracerName = "tools/tracing/http";

// Attribute names of the HTTP semantic conventions (schema 1.17.0).
inline constexpr std::string_view kHttpMethod = "http.method";
inline constexpr std::string_view kHttpScheme = "http.scheme";
inline constexpr std::string_view kHttpFlavor = "http.flavor";
inline constexpr std::string_view kHttpTarget = "http.target";
inline constexpr std::string_view kHttpRoute = "http.route";
inline constexpr std::string_view kHttpUserAgent = "http.user_agent";
inline constexpr std::string_view kHttpClientIp = "http.client_ip";
inline constexpr std::string_view kHttpRequestContentLength = "http.request_content_length";
inline constexpr std::string_view kHttpResponseContentLength = "http.response_content_length";
inline constexpr std::string_view kHttpStatusCode = "http.status_code";
inline constexpr std::string_view kNetHostName = "net.host.name";
inline constexpr std::string_view kNetHostPort = "net.host.port";
inline constexpr std::string_view kNetSockPeerAddr = "net.sock.peer.addr";
inline constexpr std::string_view kNetSockPeerPort = "net.sock.peer.port";
// The text of the errors that handlers attached to the request.
inline constexpr std::string_view kHttpErrors = "http.errors";

struct ServerTracingOptions {
  // Null: the process-wide provider and propagator at construction.
  std::shared_ptr<const TracerProvider> provider;
  std::shared_ptr<const TextMapPropagator> propagator;
  bool tls = false;  // the server speaks HTTPS
};

// Details of the exchange that the request value does not hold.
struct ServerRequestDetails {
  std::string_view flavor = "1.1";  // HTTP version: "1.0", "1.1", "2.0"
};

class ServerTracing {
 public:
  explicit ServerTracing(std::string server_name, ServerTracingOptions options = {});

  // Extracts the parent from the request headers over request.context (keeping the context's
  // span when the headers carry no valid parent) and starts the server span, named by the
  // matched route or "HTTP <METHOD> route not found". The result's context carries the span.
  StartedSpan Start(const http::Request& request, const ServerRequestDetails& details = {}) const;

  // Records the status code (5xx or a code outside 100..599 marks the span failed), the
  // response size and, when not empty, the text of the request's error list; ends the span.
  void End(Span& span, const http::Response& response, std::string_view errors_text = {}) const;

 private:
  std::string server_name_;
  bool tls_;
  Tracer tracer_;
  std::shared_ptr<const TextMapPropagator> propagator_;
};

}  // namespace tools::tracing
