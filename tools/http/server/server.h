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

namespace tools::http_server {

struct Options {
  // "host:port"; an empty host listens on every interface, port 0 takes a free port.
  std::string address;
  // Limit for reading one whole request, from the wait for its first byte to its last; zero: none.
  std::chrono::seconds read_timeout{0};
  // Limit for writing one response; zero: none.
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
  // Connections served at once; past it, new ones wait in the listen backlog, not accepted,
  // until one closes. Zero: DefaultMaxConnections().
  std::size_t max_connections = 0;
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
