/*
 * Wires the route table into the listener and turns the `http` settings into what the listener
 * takes. ServerOptions converts the numbers and LoadTls the certificate pair; ServerOptions does
 * not fill in `tls`, so the pair has to be put into the options before a Server is built. The
 * constructor adds the rules for request bodies, which depend on the router. Start then binds,
 * logs and serves in the calling coroutine-free call, and ends only with an error, while Shutdown
 * passes its scope on to the same listener.
 */
#include "src/api/http/server.h"

#include <fmt/format.h>

#include "tools/rest/rest_service/rest_service.h"
#include "tools/rest/server_errors/server_errors.h"

namespace discovery::http_api {
namespace {

constexpr std::string_view kBodyTooLargeMessage = "request body larger than {} bytes";
constexpr std::string_view kTlsHalfSet =
    "http.tls.{} is set without http.tls.{}: HTTPS needs both files, plain HTTP neither";
constexpr std::string_view kTlsNotLoaded = "http.tls cannot be served";

// A size setting in MiB as bytes; 0 or less takes the default.
std::size_t MebibytesOr(int64_t mib, int64_t default_mib) {
  // 2^40 MiB shifted left by 20 is 2^60 bytes, which a 64-bit size still holds.
  constexpr int64_t kLargestMiB = int64_t{1} << 40;  // keeps the shift in range
  // A setting of 3 gives 3 << 20 = 3145728 bytes; -1 with a default of 4 gives 4194304.
  return static_cast<std::size_t>(mib > 0 ? std::min(mib, kLargestMiB) : default_mib) << 20;
}

// Only the routes that declare it keep a request body; a body over the limit is answered with
// the error answer's JSON.
tools::http_server::Options WithBodyRules(tools::http_server::Options options,
                                          const tools::http_router::Router& router) {
  options.keeps_body = router.BodyFilter();
  // The limit is captured by value, because `options` is moved away while the callback lives on.
  options.body_too_large = [limit = options.max_body_bytes](tools::http::Request& request,
                                                            tools::http::Response& response) {
    tools::rest_service::WriteErrorAnswer(
        request.context,
        tools::server_errors::NewServiceError(tools::server_errors::kRequestEntityTooLarge,
                                              fmt::format(kBodyTooLargeMessage, limit)),
        response);
  };
  return options;
}

}  // namespace

// The order of the members matters: `router_` is set before `server_` asks it for the handler, and
// `tls_` reads `options` before they are moved from. Destruction runs backwards, so the listener
// goes before the router. The logger is held by reference and must outlive this object.
Server::Server(std::unique_ptr<tools::http_router::Router> router,
               tools::http_server::Options options, const tools::logging::CtxLogger& logger)
    : router_(std::move(router)),
      logger_(logger),
      tls_(options.tls != nullptr),
      server_(tools::http_server::NewServer(router_->Handler(),
                                            WithBodyRules(std::move(options), *router_))) {}

tools::Status Server::Start(const tools::Context& run_scope) {
  // Bound first, so that the line never announces an address that cannot be served.
  tools::Status served = server_->Listen();
  if (served) {
    // The bound address: with port 0 the line names the port the system chose.
    logger_.InfofWithCtx(run_scope, "HTTP server listening on {}{}", tls_ ? "https://" : "",
                         server_->ListenAddress());
    served = server_->Serve(run_scope);
  }
  // A clean end of Serve is reported as ErrServerClosed, so callers get an error either way and
  // tell the cases apart by the wrapped one.
  const tools::Error& why = served ? tools::http_server::ErrServerClosed() : served.error();
  return tools::Fail(tools::errors::Wrap(why, "HttpServer Start ListenAndServe failed"));
}

tools::Status Server::Shutdown(const tools::Context& scope) { return server_->Shutdown(scope); }

tools::http_server::Options ServerOptions(const config::Config& cfg) {
  constexpr int64_t kDefaultMaxHeaderMiB = 1;
  constexpr int64_t kDefaultMaxBodyMiB = 4;
  // 0 or less: none, no bound, or the server's own default (the connection cap).
  auto seconds = [](int64_t value) { return std::chrono::seconds(std::max<int64_t>(value, 0)); };
  // Clamped before the cast, since -1 as a size_t would be the largest value there is.
  auto count = [](int64_t value) { return static_cast<std::size_t>(std::max<int64_t>(value, 0)); };
  return {
      .address = fmt::format("{}:{}", cfg.http.host, cfg.http.port),
      .read_timeout = seconds(cfg.http.read_timeout),
      .write_timeout = seconds(cfg.http.write_timeout),
      .max_header_bytes = MebibytesOr(cfg.http.max_header_size, kDefaultMaxHeaderMiB),
      .max_body_bytes = MebibytesOr(cfg.http.max_body_size, kDefaultMaxBodyMiB),
      .max_connections = count(cfg.http.max_connections),
      .header_timeout = seconds(cfg.http.header_timeout),
      .body_timeout = seconds(cfg.http.body_timeout),
      .idle_timeout = seconds(cfg.http.idle_timeout),
      .stall_timeout = seconds(cfg.http.stall_timeout),
      .max_pending_bytes = count(cfg.http.max_pending_bytes),
      .max_pending_write_bytes = count(cfg.http.max_pending_write_bytes),
  };
}

tools::Result<std::shared_ptr<tools::http_server::TlsCredentials>> LoadTls(
    const config::Config& cfg) {
  const config::Config::Http::Tls& tls = cfg.http.tls;
  if (tls.cert_file.empty() && tls.key_file.empty()) {
    // A null pointer in a successful result: plain HTTP is a valid choice, not a failure.
    return std::shared_ptr<tools::http_server::TlsCredentials>();
  }
  if (tls.cert_file.empty() || tls.key_file.empty()) {
    // Exactly one of the two is set here. With only the certificate, the text reads
    // "http.tls.cert_file is set without http.tls.key_file".
    const bool cert = !tls.cert_file.empty();
    return tools::Fail(tools::errors::New(fmt::format(
        kTlsHalfSet, cert ? "cert_file" : "key_file", cert ? "key_file" : "cert_file")));
  }
  auto loaded = tools::http_server::TlsCredentials::Load(tls.cert_file, tls.key_file);
  if (!loaded) return tools::Fail(tools::errors::Wrap(loaded.error(), std::string(kTlsNotLoaded)));
  return loaded;
}

}  // namespace discovery::http_api
