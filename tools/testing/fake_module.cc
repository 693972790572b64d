/*
 * Serves two GET routes in the background while the test reads the counter and sets the statistics
 * from its own thread. The constructor returns only once the server listens, so BackUrl is valid
 * at once; the destructor shuts the server down and waits for Serve to end before the members that
 * the handlers use are destroyed.
 */
#include "tools/testing/fake_module.h"

#include <chrono>

namespace tools::testing {

// tls_ is worked out here, before the pointer is moved into the server's options.
FakeModule::FakeModule(std::shared_ptr<http_server::TlsCredentials> tls) : tls_(tls != nullptr) {
  router_.GET("/api/health-check", [this](http::Request&, http::Response&) -> http::Task<> {
    ++checks_;
    co_return;
  });
  router_.GET("/api/v1/metrics", [this](http::Request&, http::Response& response) -> http::Task<> {
    response.headers.Set("Content-Type", "application/json");
    std::lock_guard lock(mutex_);
    response.body = statistics_;
    co_return;
  });
  server_ = http_server::NewServer(router_.Handler(),
                                   {.address = "127.0.0.1:0", .threads = 1, .tls = std::move(tls)});
  if (auto listening = server_->Listen(); !listening) {
    throw Panic("fake module cannot listen: " + listening.error().Text());
  }
  serving_ = std::async(std::launch::async, [this] { return server_->Serve(Context()); });
}

FakeModule::~FakeModule() {
  auto [scope, cancel] = context::WithTimeout(Context(), std::chrono::seconds(10));
  (void)server_->Shutdown(scope);
  serving_.wait();
}

std::string FakeModule::BackUrl() const {
  return (tls_ ? "https://" : "http://") + server_->ListenAddress();
}

void FakeModule::SetStatistics(std::string body) {
  std::lock_guard lock(mutex_);
  statistics_ = std::move(body);
}

}  // namespace tools::testing
