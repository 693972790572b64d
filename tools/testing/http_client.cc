/*
 * Sends raw bytes over a blocking IPv4 socket and parses the HTTP/1.1 answers. Dial connects and
 * StartTls may put TLS on top; from then on Send and Fill choose their path by whether tls_ is
 * set. The reading methods take their bytes from buffer_, which Fill alone adds to, and leave
 * there what they did not use, so a header, its chunks and further replies can be read one after
 * another. Of the two port helpers, RefusedPort holds on to the port the kernel picked, while
 * FreePort gives it up again.
 */
#include "tools/testing/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tools::testing {
namespace {

// Reads errno, so it must run before any other call can change it.
Error SystemError(std::string_view what) {
  return errors::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

}  // namespace

Result<HttpConnection> HttpConnection::Dial(std::string_view address, std::chrono::seconds timeout,
                                            int receive_buffer, std::string_view source) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(errors::New("address without port"));
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(std::stoul(std::string(address.substr(colon + 1)))));
  if (inet_pton(AF_INET, std::string(address.substr(0, colon)).c_str(), &peer.sin_addr) != 1) {
    return Fail(errors::New("address is no IPv4 address"));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError("socket"));
  // Owns fd from here on, so each early return below closes it.
  HttpConnection connection(fd, std::string(address.substr(0, colon)));
  timeval limit{.tv_sec = static_cast<time_t>(timeout.count()), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // Before the connection, so that the window it offers stays small.
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  // Must come before connect, which would otherwise pick the source address. Only the address is
  // fixed; port 0 leaves the source port to the kernel.
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, std::string(source).c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return Fail(SystemError("bind"));
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    return Fail(SystemError("connect"));
  }
  return connection;
}

// fd_ and the TLS pointers start as -1 and null, so the Close inside the assignment finds nothing
// to release.
HttpConnection::HttpConnection(HttpConnection&& other) noexcept { *this = std::move(other); }

HttpConnection& HttpConnection::operator=(HttpConnection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    host_ = std::move(other.host_);
    buffer_ = std::move(other.buffer_);
    tls_context_ = std::exchange(other.tls_context_, nullptr);
    tls_ = std::exchange(other.tls_, nullptr);
  }
  return *this;
}

HttpConnection::~HttpConnection() { Close(); }

// Each handle is reset as it is released, so a second call does nothing. TLS ends without a
// closing alert, as SSL_free sends none.
void HttpConnection::Close() {
  if (tls_ != nullptr) SSL_free(static_cast<SSL*>(std::exchange(tls_, nullptr)));
  if (tls_context_ != nullptr) {
    SSL_CTX_free(static_cast<SSL_CTX*>(std::exchange(tls_context_, nullptr)));
  }
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Status HttpConnection::StartTls(const std::string& ca_file) {
  // Reports the oldest queued OpenSSL error and drops the rest, so that later calls do not take
  // them for their own.
  auto openssl_error = [](std::string_view what) {
    char text[256] = "";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return Fail(errors::New(fmt::format("{}: {}", what, text)));
  };
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return openssl_error("SSL_CTX_new");
  // Stored at once, like the SSL further down, so that Close frees both when a later step fails.
  tls_context_ = context;
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(context, ca_file.c_str(), nullptr) != 1) {
    return openssl_error("load " + ca_file);
  }
  SSL* tls = SSL_new(context);
  if (tls == nullptr) return openssl_error("SSL_new");
  tls_ = tls;
  // Makes verification also require the dialed IP address in the certificate; a chain that leads
  // to the CA is not enough. It must be set before SSL_connect, which does the check.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), host_.c_str());
  SSL_set_fd(tls, fd_);
  if (SSL_connect(tls) != 1) {
    // A rejected certificate is reported with its own reason; other failures, such as a server
    // that closed, leave X509_V_OK here and are told from the error queue.
    const long verified = SSL_get_verify_result(tls);
    if (verified != X509_V_OK) {
      ERR_clear_error();
      return Fail(errors::New(
          fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verified))));
    }
    return openssl_error("handshake");
  }
  return {};
}

std::string HttpConnection::PeerSubject() const {
  if (tls_ == nullptr) return "";
  X509* certificate = SSL_get1_peer_certificate(static_cast<SSL*>(tls_));
  if (certificate == nullptr) return "";
  char text[256] = "";
  X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
  X509_free(certificate);
  return text;
}

Status HttpConnection::Send(std::string_view bytes) {
  if (tls_ != nullptr) {
    std::size_t written = 0;
    if (!bytes.empty() &&
        SSL_write_ex(static_cast<SSL*>(tls_), bytes.data(), bytes.size(), &written) != 1) {
      ERR_clear_error();
      return Fail(errors::New("SSL_write failed"));
    }
    return {};
  }
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test. send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("send"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes one successful read of at most 16384 bytes. On a plain socket the time-out set in Dial
// comes back as an error, not as 0, so callers can tell silence from a close.
Result<std::size_t> HttpConnection::Fill() {
  char chunk[16384];
  if (tls_ != nullptr) {
    std::size_t n = 0;
    SSL* tls = static_cast<SSL*>(tls_);
    if (SSL_read_ex(tls, chunk, sizeof chunk, &n) == 1) {
      buffer_.append(chunk, n);
      return n;
    }
    // SSL_get_error looks at the error queue, so the queue is cleared only afterwards. The 0
    // stands for the failed result of SSL_read_ex.
    const int why = SSL_get_error(tls, 0);
    ERR_clear_error();
    // A closing alert, or the end of the stream without one: the server closed.
    if (why == SSL_ERROR_ZERO_RETURN || why == SSL_ERROR_SSL) return std::size_t{0};
    if (why == SSL_ERROR_SYSCALL && errno == 0) return std::size_t{0};
    return Fail(SystemError("SSL_read"));
  }
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("recv"));
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
}

Result<HttpReply> HttpConnection::ReadHead() {
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    auto n = Fill();
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(errors::New("connection closed before a complete header"));
  }
  std::string_view head(buffer_.data(), end);
  HttpReply reply;
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" has 12 characters, the least that holds a code, whose three digits start at
  // index 9.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
    return Fail(errors::New(fmt::format("bad status line: {}", status_line)));
  }
  reply.status = static_cast<unsigned>(std::stoul(std::string(status_line.substr(9, 3))));
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    reply.headers.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  // Erased last, because head and its lines are views into buffer_. The 4 takes the blank line
  // along, so the body comes first in the buffer.
  buffer_.erase(0, end + 4);
  return reply;
}

Result<std::string> HttpConnection::ReadUntil(std::string_view marker) {
  std::size_t at;
  while ((at = buffer_.find(marker)) == std::string::npos) {
    auto n = Fill();
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(errors::New(fmt::format("connection closed before {}", marker)));
  }
  std::string taken = buffer_.substr(0, at + marker.size());
  buffer_.erase(0, taken.size());
  return taken;
}

Result<std::string> HttpConnection::ReadChunk() {
  auto size_line = ReadUntil("\r\n");
  if (!size_line) return Fail(size_line.error());
  // Sizes are hexadecimal: "1a" means 26 bytes. stoul stops at the first character that is no hex
  // digit, which leaves out the CRLF.
  const std::size_t size = std::stoul(*size_line, nullptr, 16);
  // Data lines may hold CRLF of their own; the chunk ends with the CRLF after its size.
  std::string chunk;
  // With size 4 and the data "a\r\nb", the first pass gives 3 bytes and the second brings it to 6,
  // which is size + 2; the resize then cuts the closing CRLF.
  while (chunk.size() < size + 2) {
    auto more = ReadUntil("\r\n");
    if (!more) return Fail(more.error());
    chunk += *more;
  }
  chunk.resize(size);  // the last chunk: its empty trailer section
  return chunk;
}

Result<HttpReply> HttpConnection::Read() {
  auto head = ReadHead();
  if (!head) return head;
  HttpReply reply = std::move(*head);
  const auto coding = reply.headers.Get("Transfer-Encoding");
  // Looked at before Content-Length, which the chunked coding overrides. The loop ends only by
  // returning, at the empty last chunk or on an error.
  if (coding && *coding == "chunked") {
    for (;;) {
      auto chunk = ReadChunk();
      if (!chunk) return Fail(chunk.error());
      if (chunk->empty()) return reply;
      reply.body += *chunk;
    }
  }
  if (auto length = reply.headers.Get("Content-Length")) {
    std::size_t size = std::stoul(std::string(*length));
    while (buffer_.size() < size) {
      auto n = Fill();
      if (!n) return Fail(n.error());
      if (*n == 0) return Fail(errors::New("connection closed inside the body"));
    }
    reply.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
  } else if (reply.status / 100 != 1 && reply.status != 204 && reply.status != 304) {
    // Without a length the body runs until the server closes. Statuses 1xx, 204 and 304 have no
    // body and skip this wait.
    for (;;) {
      auto n = Fill();
      if (!n) return Fail(n.error());
      if (*n == 0) break;
    }
    reply.body = std::move(buffer_);
    buffer_.clear();
  }
  return reply;
}

Status HttpConnection::WaitClosed() {
  // Leftovers of an earlier answer count as sent bytes, so that answer must be read whole before
  // this call.
  if (!buffer_.empty()) return Fail(errors::New("the server sent bytes: " + buffer_));
  auto n = Fill();
  if (!n) {
    // A reset is a close as well.
    if (n.error().Text().find("reset") != std::string::npos) return {};
    return Fail(n.error());
  }
  if (*n != 0) return Fail(errors::New("the server sent bytes: " + buffer_));
  return {};
}

Result<std::size_t> HttpConnection::Drain(std::size_t at_most) {
  if (!buffer_.empty()) {
    const std::size_t n = std::min(at_most, buffer_.size());
    buffer_.erase(0, n);
    return n;
  }
  auto n = Fill();
  if (!n) return Fail(n.error());
  // Fill may bring more than was asked for: with at_most 1000 and 16384 bytes read, 1000 are
  // dropped and 15384 stay for the next call, which takes them without touching the socket.
  if (*n > at_most) {
    buffer_.erase(0, at_most);
    return at_most;
  }
  buffer_.clear();
  return *n;
}

Result<HttpReply> Fetch(std::string_view address, std::string_view method, std::string_view target,
                        std::vector<std::pair<std::string, std::string>> headers,
                        std::string_view body, std::string_view source) {
  auto connection = HttpConnection::Dial(address, std::chrono::seconds(30), 0, source);
  if (!connection) return Fail(connection.error());
  std::string request =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", method, target, address);
  for (const auto& [name, value] : headers) request += fmt::format("{}: {}\r\n", name, value);
  // A POST or PUT with an empty body still announces length 0. The header is added here, so
  // callers leave it out of `headers`.
  if (!body.empty() || method == "POST" || method == "PUT") {
    request += fmt::format("Content-Length: {}\r\n", body.size());
  }
  request += "\r\n";
  request += body;
  if (auto sent = connection->Send(request); !sent) return Fail(sent.error());
  return connection->Read();
}

RefusedPort::RefusedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `address` is still 0, which lets the kernel choose a free one; getsockname then
  // tells which.
  socklen_t size = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw Panic("RefusedPort: cannot bind a loopback port");
  }
  port_ = ntohs(address.sin_port);
}

RefusedPort::~RefusedPort() { ::close(fd_); }

std::string RefusedPort::Address() const { return fmt::format("127.0.0.1:{}", port_); }

unsigned FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Nothing ever connected to this socket, so closing it frees the port at once for the caller's
  // server.
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace tools::testing
