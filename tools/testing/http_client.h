// A blocking HTTP/1.1 client over a plain socket, for tests that talk to a real server: it sends
// exactly the bytes a test gives it (oversized headers, half requests) and reads answers back.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/errors.h"
#include "tools/http/message.h"

namespace tools::testing {

struct HttpReply {
  unsigned status = 0;
  http::Headers headers;
  std::string body;
};

class HttpConnection {
 public:
  // Connects to "host:port"; every later read gives up after `timeout`. A `receive_buffer` in
  // bytes (0: the system's) keeps most of an answer that the test does not read with the server.
  // A `source` address (another loopback address such as 127.0.0.2) makes the connection come
  // from there, for tests that need clients at several addresses; empty: the system's choice.
  static Result<HttpConnection> Dial(std::string_view address,
                                     std::chrono::seconds timeout = std::chrono::seconds(30),
                                     int receive_buffer = 0, std::string_view source = {});
  HttpConnection(HttpConnection&& other) noexcept;
  HttpConnection& operator=(HttpConnection&& other) noexcept;
  ~HttpConnection();

  // Speaks TLS from here on: a handshake that checks the server's certificate for the dialed
  // address against `ca_file` alone. Fails with why (a certificate that does not verify, a
  // server that closed).
  Status StartTls(const std::string& ca_file);
  // The subject of the certificate the server presented after StartTls ("CN=...").
  std::string PeerSubject() const;

  Status Send(std::string_view bytes);
  // Reads one response; its body is delimited by Content-Length, by chunks, or by the end of the
  // stream.
  Result<HttpReply> Read();
  // Reads the status line and header block of a response only; its body stays to be read.
  Result<HttpReply> ReadHead();
  // The bytes that arrive up to and including the first `marker`, as they came.
  Result<std::string> ReadUntil(std::string_view marker);
  // The data of the next chunk of a chunked body (after ReadHead); empty for the last chunk.
  Result<std::string> ReadChunk();
  // Waits until the server closes the connection; an error when it sends anything first or the
  // wait times out.
  Status WaitClosed();
  // Reads and drops what arrives, up to `at_most` bytes: a client that takes an answer at its own
  // pace. 0 at the end of the stream.
  Result<std::size_t> Drain(std::size_t at_most);

 private:
  HttpConnection(int fd, std::string host) : fd_(fd), host_(std::move(host)) {}
  // Reads more bytes into buffer_; 0 at the end of the stream.
  Result<std::size_t> Fill();
  void Close();
  int fd_ = -1;
  std::string host_;
  std::string buffer_;
  // Set once StartTls began (OpenSSL's SSL_CTX and SSL, kept opaque here).
  void* tls_context_ = nullptr;
  void* tls_ = nullptr;
};

// One request on a connection of its own ("Connection: close"), from `source` when given (see
// HttpConnection::Dial).
Result<HttpReply> Fetch(std::string_view address, std::string_view method, std::string_view target,
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        std::string_view body = {}, std::string_view source = {});

// A loopback TCP port that refuses connections for as long as this lives: a socket bound to it
// that never listens, so that no other test can take the port in the meantime.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  unsigned port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Address() const;

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

// A TCP port on the loopback interface that was free a moment ago: another process may take it
// before the caller binds it. Only for servers that cannot listen on port 0 and report the port
// they got (nginx in bench/); everything else listens on port 0.
unsigned FreePort();

}  // namespace tools::testing
