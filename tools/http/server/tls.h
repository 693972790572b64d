// The certificate chain and private key a TLS listener presents, loaded from PEM files. Each new
// connection takes the pair that is current when it is accepted and keeps it for its life, so a
// reload changes what later clients see and never disturbs an open connection.
//
//   auto tls = http_server::TlsCredentials::Load("/etc/x/cert.pem", "/etc/x/key.pem");
//   if (!tls) ... tls.error() says which file and why ...
//   auto server = http_server::NewServer(handler, {.address = ":6011", .tls = *tls});
//   ... on SIGHUP: if (auto reloaded = (*tls)->Reload(); !reloaded) log it; the old pair stays
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "tools/errors/errors.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace tools::http_server {

class TlsCredentials {
 public:
  // Reads the chain (leaf first) and the key, and checks that they belong together. The
  // listener speaks TLS 1.2 and 1.3 only.
  static Result<std::shared_ptr<TlsCredentials>> Load(std::string cert_file, std::string key_file);

  // Reads the same two files again. On success connections accepted from now on present the new
  // pair; on failure the current pair stays and the error says why.
  Status Reload();

  // The pair for a connection accepted now.
  std::shared_ptr<boost::asio::ssl::context> Current() const;

  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  TlsCredentials(std::string cert_file, std::string key_file,
                 std::shared_ptr<boost::asio::ssl::context> current);

  const std::string cert_file_;
  const std::string key_file_;
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> current_;
};

}  // namespace tools::http_server
