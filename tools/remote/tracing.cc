/*
 * Wraps a transport so that an exchange runs inside a client span. RoundTrip starts the span from
 * the request's context, injects its identity into the headers, and only then hands the request to
 * the inner transport; the result decides the span's status before it ends. Provider and
 * propagator are settled once, at construction.
 */
#include "tools/remote/tracing.h"

#include <cstdint>
#include <string>
#include <utility>

#include <boost/url/parse.hpp>

#include "tools/remote/redact.h"
#include "tools/tracing/http_server.h"

namespace tools::remote {
namespace {

// Attribute names of the HTTP client conventions that the server side does not use.
constexpr std::string_view kHttpUrl = "http.url";
constexpr std::string_view kNetPeerName = "net.peer.name";
constexpr std::string_view kNetPeerPort = "net.peer.port";

// The client attributes known before the exchange; the URL without its password.
tracing::Attributes RequestAttributes(const Request& request) {
  tracing::Attributes attributes{{std::string(tracing::kHttpMethod), request.method},
                                 {std::string(kHttpUrl), RedactUrl(request.url)}};
  // Needs an absolute URL: "//host/path" fails here and keeps just the two attributes above, while
  // the exchange still goes on.
  auto url = boost::urls::parse_uri(request.url);
  if (!url) return attributes;
  attributes.push_back({std::string(kNetPeerName), std::string(url->host())});
  if (url->has_port()) {
    attributes.push_back({std::string(kNetPeerPort), static_cast<int64_t>(url->port_number())});
  }
  return attributes;
}

// Stream is inherited and calls this RoundTrip, so a streamed exchange gets a span too, its body
// reaching the sink in one piece.
class TracingTransport final : public Transport {
 public:
  TracingTransport(std::shared_ptr<const Transport> inner, TracingOptions options)
      : inner_(std::move(inner)),
        tracer_((options.provider ? options.provider : tracing::GlobalTracerProvider())
                    ->GetTracer(kClientTracerName)),
        propagator_(options.propagator ? std::move(options.propagator)
                                       : tracing::GlobalPropagator()) {}

  Task<Result<Response>> RoundTrip(Request request) const override {
    tracing::StartOptions start{.kind = tracing::SpanKind::kClient};
    if (tracer_.Records()) start.attributes = RequestAttributes(request);
    auto [ctx, span] = tracer_.Start(request.context, "HTTP " + request.method, std::move(start));
    // Takes the new context, since request.context still holds the parent span until the next
    // line.
    propagator_->Inject(ctx, request.headers);
    request.context = std::move(ctx);

    // The request is moved away here, so its attributes and span name must be taken earlier.
    Result<Response> result = co_await inner_->RoundTrip(std::move(request));
    if (!result) {
      span->RecordError(result.error());
      span->SetStatus(tracing::StatusCode::kError, result.error().Text());
    } else {
      span->SetAttribute(std::string(tracing::kHttpStatusCode),
                         static_cast<int64_t>(result->status_code));
      if (!result->body.empty()) {
        span->SetAttribute(std::string(tracing::kHttpResponseContentLength),
                           static_cast<int64_t>(result->body.size()));
      }
      // An answer of 404 is still a successful Result: the span is marked failed, but no error is
      // recorded.
      if (result->status_code >= 400) span->SetStatus(tracing::StatusCode::kError);
    }
    span->End();
    co_return result;
  }

 private:
  std::shared_ptr<const Transport> inner_;
  tracing::Tracer tracer_;
  std::shared_ptr<const tracing::TextMapPropagator> propagator_;
};

}  // namespace

std::shared_ptr<const Transport> NewTracingTransport(std::shared_ptr<const Transport> inner,
                                                     TracingOptions options) {
  return std::make_shared<const TracingTransport>(std::move(inner), std::move(options));
}

}  // namespace tools::remote
