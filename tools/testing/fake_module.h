// A module of the platform as the service sees it, on a loopback port: it answers its health check
// with 200 (and counts the checks) and its statistics query with a body that a test sets. Given
// a certificate and key, it speaks HTTPS.
//
//   FakeModule module;
//   module.SetStatistics(R"({"cpu": 12.5, "memory": 30})");
//   register a module with back_url = module.BackUrl() ...
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "tools/errors/errors.h"
#include "tools/http/router/router.h"
#include "tools/http/server/server.h"

namespace tools::testing {

class FakeModule {
 public:
  FakeModule() : FakeModule(nullptr) {}
  explicit FakeModule(std::shared_ptr<http_server::TlsCredentials> tls);
  ~FakeModule();
  FakeModule(const FakeModule&) = delete;
  FakeModule& operator=(const FakeModule&) = delete;

  // "http://127.0.0.1:<port>", or "https://..." with TLS.
  std::string BackUrl() const;
  // Health checks answered so far.
  int checks() const { return checks_; }
  // The JSON body of GET /api/v1/metrics, answered with 200; "{}" until set.
  void SetStatistics(std::string body);

 private:
  http_router::Router router_;
  const bool tls_;
  std::unique_ptr<http_server::Server> server_;
  std::future<Status> serving_;
  std::atomic<int> checks_{0};
  mutable std::mutex mutex_;
  std::string statistics_ = "{}";
};

}  // namespace tools::testing
