#include "src/api/http/server.h"

#include <fmt/format.h>


namespace discovery::api_http {

Server::Server(std::unique_ptr<tools::http_router::Router> router,
               tools::http_server::Options options,
               const tools::logging::CtxLogger& logger)
    : router_(std::move(router)),
      logger_(logger),
      address_(options.address),
      server_(tools::http_server::NewServer(router_->Handler(), std::move(options))) {}

tools::Status Server::Start(const tools::Context& run_scope) {
  logger_.InfofWithCtx(run_scope, "HTTP server listening on {}", address_);
  tools::Status served = server_->ListenAndServe(run_scope);
  const tools::Error& why = served ? tools::http_server::ErrServerClosed() : served.error();
  return tools::Fail(tools::errors::Wrap(why, "HttpServer Start ListenAndServe failed"));
}

tools::Status Server::Shutdown(const tools::Context& scope) { return server_->Shutdown(scope); }

tools::http_server::Options ServerOptions(const config::Config& cfg) {
  constexpr int64_t kDefaultMaxHeaderMiB = 1;
  constexpr int64_t kLargestMaxHeaderMiB = int64_t{1} << 40;  // keeps the shift below in range
  const int64_t header_mib =
      cfg.http.max_header_size > 0 ? std::min(cfg.http.max_header_size, kLargestMaxHeaderMiB)
                                   : kDefaultMaxHeaderMiB;
  return {
      .address = fmt::format("{}:{}", cfg.http.host, cfg.http.port),
      .read_timeout = std::chrono::seconds(std::max<int64_t>(cfg.http.read_timeout, 0)),
      .write_timeout = std::chrono::seconds(std::max<int64_t>(cfg.http.write_timeout, 0)),
      .max_header_bytes = static_cast<std::size_t>(header_mib) << 20,
  };
}

}  // namespace discovery::api_http
