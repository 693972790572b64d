/*
 * Makes certificates by running the openssl command on files in a temporary folder that the
 * constructor creates and the destructor removes. The constructor also writes the configuration
 * that each Issue call passes to openssl. Serve copies an issued pair to the fixed paths a server
 * reads.
 */
#include "tools/testing/test_certificates.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "tools/errors/errors.h"

namespace tools::testing {
namespace {

// Extensions of the two kinds of certificate; P-256 keys, which openssl makes in moments.
constexpr std::string_view kConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

void Openssl(const std::string& arguments) {
  const std::string command = fmt::format("openssl {} >/dev/null 2>&1", arguments);
  // The command's output is discarded, so the exception carries the full command line for running
  // it by hand.
  if (std::system(command.c_str()) != 0) throw Panic("TestCertificates: failed: " + command);
}

}  // namespace

TestCertificates::TestCertificates() {
  static int counter = 0;
  dir_ = std::filesystem::temp_directory_path() /
         fmt::format("discovery-certificates-{}-{}", ::getpid(), ++counter);
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / "openssl.cnf") << kConfig;
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

TestCertificates::Issued TestCertificates::Issue(std::string_view name) {
  const std::string base = (dir_ / name).string();
  const std::string config = (dir_ / "openssl.cnf").string();
  const Issued issued{.ca_file = base + "-ca.pem",
                      .cert_file = base + "-cert.pem",
                      .key_file = base + "-key.pem"};
  // With -nodes the keys are stored unencrypted, so openssl never stops to ask for a passphrase.
  const std::string new_key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // First the authority: -x509 makes req write a self-signed certificate instead of a signing
  // request.
  Openssl(fmt::format(
      "req -x509 -config {} -extensions authority {} -keyout {}-ca-key.pem -out {} -days 2 "
      "-subj '/CN={} test authority'",
      config, new_key, base, issued.ca_file, name));
  // Then the server's key and signing request, whose -subj takes the place of the configured name.
  Openssl(fmt::format("req -new -config {} {} -keyout {} -out {}.csr -subj '/CN={}'", config,
                      new_key, issued.key_file, base, name));
  // Last, the authority signs the request. The server extensions are given here because the
  // request was made without them. A fixed serial is enough, as each authority signs a single
  // certificate.
  Openssl(fmt::format(
      "x509 -req -in {0}.csr -CA {1} -CAkey {0}-ca-key.pem -set_serial 1 -days 2 -out {2} "
      "-extfile {3} -extensions server",
      base, issued.ca_file, issued.cert_file, config));
  return issued;
}

// The files are copied, not moved, so an issued pair can be served again later. Overwriting must
// be allowed, or the second call would fail on the existing files.
void TestCertificates::Serve(const Issued& pair) const {
  std::filesystem::copy_file(pair.cert_file, served_cert_file(),
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(pair.key_file, served_key_file(),
                             std::filesystem::copy_options::overwrite_existing);
}

}  // namespace tools::testing
