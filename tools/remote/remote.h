// The outbound HTTP client: every request the service sends to another module goes through one
// shared Client, awaited from a coroutine on the caller's executor.
//
//   auto service = remote::NewHTTPClientService({
//       remote::WithLogger({.logger = &system_logger::Logger(),
//                           .formatter = remote::FormatOutgoingRequest,
//                           .skip_paths = {.all_statuses = {"/metrics"}}}),
//       remote::WithTraceInjection(),
//   });
//   // in a coroutine; ctx bounds the exchange (cancellation, deadline) and is the span parent:
//   Result<remote::Response> answer = co_await service->GetClient().Get(ctx, url);
//   if (answer && answer->status_code == 200) ... answer->body ...
//
// A Client is a Transport (one exchange, no redirects) plus the redirect policy. Transports nest:
// options wrap the one that is there, so the last option given is the outermost layer. The
// innermost, DefaultTransport(), sends the request on a connection pool of the caller's
// io_context; the caller's thread is never blocked, and ending the request's context aborts the
// exchange at once with the context's error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/remote/logger.h"
#include "tools/remote/tracing.h"
#include "tools/remote/transport.h"

namespace tools::remote {

// Redirects followed for one request; one more fails the request with kTooManyRedirects.
inline constexpr int kMaxRedirects = 10;
inline constexpr std::string_view kTooManyRedirects = "stopped after 10 redirects";

// Requests built on a transport; follows redirects hop by hop, each hop one exchange of the
// transport (one log line and one span per hop when those layers are installed).
class Client {
 public:
  Task<Result<Response>> Do(Request request) const;
  Task<Result<Response>> Get(const Context& ctx, std::string url) const;

  std::shared_ptr<const Transport> transport = DefaultTransport();
};

class HTTPClientService {
 public:
  virtual ~HTTPClientService() = default;
  virtual const Client& GetClient() const = 0;
};

// Changes the client before it is used, usually by wrapping its transport.
using Option = std::function<void(Client&)>;

// Installs the logging layer (NewTransport) over the client's transport; nothing when the
// configuration has no logger.
Option WithLogger(LoggerConfig config);
// Installs the tracing layer (NewTracingTransport) over the client's transport, with the
// process-wide tracer provider and propagator.
Option WithTraceInjection();
// Installs the hop mark (NewViaTransport) over the client's transport.
Option WithVia(std::string received_by);

// The layer that marks every request it passes with a "Via" entry "1.1 <received_by>", after
// the entries the request has; redirect hops pass it too. A program that serves requests and
// sends them on names itself with a pseudonym of its own here and refuses requests that carry
// it (http::ViaNames), so that a request that comes back to it through a peer stops there.
std::shared_ptr<const Transport> NewViaTransport(std::shared_ptr<const Transport> inner,
                                                 std::string received_by);

// A fresh client on NewNetworkTransport(network) with the options applied in order. The client
// keeps no cookies and sets no time-out of its own whatever the options did: only the request's
// context bounds an exchange.
std::shared_ptr<const HTTPClientService> NewHTTPClientService(std::vector<Option> options = {},
                                                              NetworkOptions network = {});

}  // namespace tools::remote
