// The HTTP/1.1 listener: accepts connections, reads requests within the configured limits and
// hands each one to a handler as plain values (tools/http/message.h), with keep-alive and a
// graceful shutdown that lets requests in flight finish.
//
//   auto server = http_server::NewServer(router.Handler(), {.address = "127.0.0.1:6011"});
//   std::thread serving([&] { server->ListenAndServe(run_scope); });  // returns at Shutdown
//   ...
//   server->Shutdown(hook_scope);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "tools/context/context.h"
#include "tools/errors/errors.h"
#include "tools/http/handler.h"
#include "tools/http/server/tls.h"

namespace tools::http_server {

struct Options {
  // "host:port"; an empty host listens on every interface, port 0 takes a free port.
  std::string address;
  // Limit for reading one whole request, from the wait for its first byte to its last; zero: none.
  std::chrono::seconds read_timeout{0};
  // Limit for writing one response (for a streamed one: each piece); zero: none.
  std::chrono::seconds write_timeout{0};
  // Largest request line plus header block; a larger one is answered 431 before any handler.
  std::size_t max_header_bytes = std::size_t{1} << 20;
  // Largest request body; one whose declared length or streamed bytes pass it is answered 413
  // before any handler, without reading it.
  std::size_t max_body_bytes = std::size_t{4} << 20;
  // Asked once the header block of a request with a body is complete (path and query split):
  // false drops the body as it arrives, for a route that reads none (Router::ReadsBody). Null:
  // every body is kept.
  std::function<bool(const http::Request&)> keeps_body;
  // Fills the 413 answer; it comes with status, content type and a plain-text body set, and the
  // header block of the request. Null: that plain text. The server adds Date, Content-Length
  // and "Connection: close".
  std::function<void(http::Request&, http::Response&)> body_too_large;
  // Threads that run the connections; zero: the CPUs the process may run on.
  unsigned threads = 0;
  // Connections served at once. At the cap a new client, once it waits in the listen backlog,
  // takes the place of the connection idle longest: one that runs no handler and writes no
  // answer, idle since its accept or its last answer (a header block trickling in does not
  // count). Only while every connection is busy do new ones wait, not accepted, until one closes
  // or falls idle. Zero: DefaultMaxConnections().
  std::size_t max_connections = 0;

  // The bounds below hold whatever read_timeout and write_timeout say; the shorter limit wins.
  // Zero: none.
  //
  // From the first byte of a request to the end of its header block; for the first request of
  // a connection, from its accept.
  std::chrono::seconds header_timeout{60};
  // From the end of a header block to the end of its body.
  std::chrono::seconds body_timeout{60};
  // A kept-alive connection waiting for the first byte of its next request.
  std::chrono::seconds idle_timeout{120};
  // A client that takes no byte of its answer (or of a piece of a streamed one) for that long;
  // every byte it takes starts the wait again.
  std::chrono::seconds stall_timeout{60};
  // Bytes of request bodies held by requests not yet handled, across all connections. A body's
  // declared length is taken once its header block is complete (a chunked body's bytes as they
  // arrive); one that does not fit while other bodies are held is answered 503 with
  // Retry-After and "Connection: close", unread. Zero: no bound.
  std::size_t max_pending_bytes = std::size_t{256} << 20;
  // Bytes of answer bodies waiting to be written, across all connections. An answer that does
  // not fit while others wait is replaced by a 503 with Retry-After, its body freed; an answer
  // is never refused while nothing else waits. Shared bodies (Response::shared_body) are not
  // counted. Zero: no bound.
  std::size_t max_pending_write_bytes = std::size_t{256} << 20;

  // Serves HTTPS only when set: every connection begins with a TLS handshake (1.2 or 1.3) with
  // the pair current at its accept, due within header_timeout (and read_timeout) of the accept.
  // A client that fails or stalls it is closed without an answer. Null: plain HTTP.
  std::shared_ptr<TlsCredentials> tls;
};

// What ListenAndServe and Serve return once the server has been shut down.
const Error& ErrServerClosed();

class Server {
 public:
  virtual ~Server() = default;

  // Binds the listening socket. Serve then accepts on it.
  virtual Status Listen() = 0;
  // Accepts and serves until Shutdown; every connection's scope is a child of `base`. Returns
  // only with an error: ErrServerClosed after Shutdown, or why the server could not serve.
  virtual Status Serve(const Context& base) = 0;
  // Listen, then Serve.
  virtual Status ListenAndServe(const Context& base) = 0;
  // Stops accepting, closes idle connections and waits until the requests in flight have been
  // answered, or until `scope` ends (its error is returned then). Serve returns at once.
  virtual Status Shutdown(const Context& scope) = 0;
  // The bound address ("127.0.0.1:43127") once Listen succeeded; empty before.
  virtual std::string ListenAddress() const = 0;
};

std::unique_ptr<Server> NewServer(http::Handler handler, Options options);

// The CPUs in the process's affinity set (at least 1).
unsigned AvailableCpus();

// Connections that leave the process descriptors for its own needs: of the descriptors it may
// open (RLIMIT_NOFILE), 64 are kept for its files, threads and the broker, and half of the rest
// for the outbound connections that requests make (a lookup probes a module).
std::size_t DefaultMaxConnections();

}  // namespace tools::http_server
