// The service's HTTP server: the router behind the listener configured by the `http` section,
// started with the run scope and shut down gracefully at termination.
#pragma once

#include <memory>
#include <string>

#include "src/config/config.h"
#include "tools/context/context.h"
#include "tools/errors/errors.h"
#include "tools/http/router/router.h"
#include "tools/http/server/server.h"
#include "tools/logging/logger.h"

namespace discovery::http_api {

class Server {
 public:
  // Only the router's routes that declare it keep a request body; a body over the limit is
  // answered 413 with the error answer's JSON.
  Server(std::unique_ptr<tools::http_router::Router> router, tools::http_server::Options options,
         const tools::logging::CtxLogger& logger);

  // Binds the address, logs "HTTP server listening on <bound address>" (with port 0, the port
  // the system chose; "https://<bound address>" when the options carry TLS), then serves until the server is shut down. Every request's scope is a
  // child of `run_scope`. Returns only with an error wrapped with "HttpServer Start
  // ListenAndServe failed": the listen failure (nothing logged before it), or "server closed".
  tools::Status Start(const tools::Context& run_scope);
  // Stops accepting and waits for the requests in flight until `scope` ends.
  tools::Status Shutdown(const tools::Context& scope);

 private:
  std::unique_ptr<tools::http_router::Router> router_;
  const tools::logging::CtxLogger& logger_;
  const bool tls_;
  std::unique_ptr<tools::http_server::Server> server_;
};

// The listener settings of the `http` section: "host:port", whole-second time-outs (0 or less:
// none), the header and body limits in MiB (1 MiB and 4 MiB when 0 or less), the connection cap
// (from the descriptor limit when 0 or less), the bytes of pending bodies and answers (0 or
// less: no bound).
tools::http_server::Options ServerOptions(const config::Config& cfg);

// The pair of http.tls: null when neither file is set (plain HTTP). Fails when only one of the
// two is set, or when they do not load or do not belong together.
tools::Result<std::shared_ptr<tools::http_server::TlsCredentials>> LoadTls(
    const config::Config& cfg);

}  // namespace discovery::http_api
