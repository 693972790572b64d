// Throwaway certificate authorities for TLS tests, made with the `openssl` command in a
// temporary folder that goes with the object. Each Issue makes a new authority and a server
// certificate it signed for 127.0.0.1 (as an IP subject alternative name), so that a client
// that trusts one authority tells its certificate from every other one.
//
//   TestCertificates certificates;
//   TestCertificates::Issued pair = certificates.Issue("first");
//   serve with pair.cert_file and pair.key_file; a client trusts pair.ca_file
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tools::testing {

class TestCertificates {
 public:
  struct Issued {
    std::string ca_file;    // the authority's certificate (PEM)
    std::string cert_file;  // the server's certificate, subject "CN=<name>" (PEM)
    std::string key_file;   // the server's private key (PEM)
  };

  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // A new authority "<name> test authority" and the server pair "CN=<name>" it signed; the files
  // are named after `name` (letters, digits and '-'). Throws when openssl fails.
  Issued Issue(std::string_view name);

  // Files at fixed paths that a server reads its pair from; Serve puts `pair` there (a reload
  // test starts the server with one pair and serves another).
  std::string served_cert_file() const { return (dir_ / "served-cert.pem").string(); }
  std::string served_key_file() const { return (dir_ / "served-key.pem").string(); }
  void Serve(const Issued& pair) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace tools::testing
