#include "tools/http/server/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>

namespace tools::http_server {
namespace {

namespace ssl = boost::asio::ssl;

// The content of a PEM file; read here rather than by OpenSSL so that a missing or unreadable
// file is named with the system's reason instead of a library code.
Result<std::string> ReadPem(const std::string& what, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errors::New(fmt::format("tls: {} {}: {}", what, path, std::strerror(errno))));
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) {
    return Fail(errors::New(fmt::format("tls: {} {}: {}", what, path, std::strerror(errno))));
  }
  return content.str();
}

bool KeyParses(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (in == nullptr) return false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ERR_clear_error();
  if (key == nullptr) return false;
  EVP_PKEY_free(key);
  return true;
}

Result<std::shared_ptr<ssl::context>> NewContext(const std::string& cert_file,
                                                 const std::string& key_file) {
  auto cert = ReadPem("certificate file", cert_file);
  if (!cert) return Fail(cert.error());
  auto key = ReadPem("key file", key_file);
  if (!key) return Fail(key.error());

  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  // The server's order of ciphers wins; compression and renegotiation are never offered.
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                                  SSL_OP_NO_RENEGOTIATION);
  boost::system::error_code ec;
  context->use_certificate_chain(boost::asio::buffer(*cert), ec);
  if (ec) {
    return Fail(errors::New(fmt::format("tls: certificate file {}: {}", cert_file, ec.message())));
  }
  context->use_private_key(boost::asio::buffer(*key), ssl::context::pem, ec);
  // OpenSSL refuses a key that does not belong to the certificate as it refuses one that does
  // not parse; a key that parses on its own is the wrong one.
  if ((ec && KeyParses(*key)) || (!ec && SSL_CTX_check_private_key(native) != 1)) {
    ERR_clear_error();
    return Fail(errors::New(fmt::format("tls: key file {} does not match certificate file {}",
                                        key_file, cert_file)));
  }
  if (ec) return Fail(errors::New(fmt::format("tls: key file {}: {}", key_file, ec.message())));
  return context;
}

}  // namespace

TlsCredentials::TlsCredentials(std::string cert_file, std::string key_file,
                               std::shared_ptr<ssl::context> current)
    : cert_file_(std::move(cert_file)),
      key_file_(std::move(key_file)),
      current_(std::move(current)) {}

Result<std::shared_ptr<TlsCredentials>> TlsCredentials::Load(std::string cert_file,
                                                             std::string key_file) {
  auto context = NewContext(cert_file, key_file);
  if (!context) return Fail(context.error());
  return std::shared_ptr<TlsCredentials>(
      new TlsCredentials(std::move(cert_file), std::move(key_file), std::move(*context)));
}

Status TlsCredentials::Reload() {
  auto context = NewContext(cert_file_, key_file_);
  if (!context) return Fail(context.error());
  std::lock_guard lock(mu_);
  current_ = std::move(*context);
  return {};
}

std::shared_ptr<ssl::context> TlsCredentials::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace tools::http_server
