// A probe client for tests and benchmarks that reaches no module: health checks succeed (all of
// them, or only those of the given back URLs), statistics are zero.
//
//   FakeProbe every_module_up;
//   FakeProbe only_up({"http://up"});   // others fail with "connection refused"
#pragma once

#include <optional>
#include <set>
#include <string>

#include "src/remote_service/remote_service.h"

namespace discovery::remote_service {

class FakeProbe final : public Interface {
 public:
  FakeProbe() = default;
  explicit FakeProbe(std::set<std::string> healthy) : healthy_(std::move(healthy)) {}

  boost::asio::awaitable<tools::Status> Check(tools::Context, std::string url) const override {
    if (!healthy_ || healthy_->contains(url)) co_return tools::Status{};
    co_return tools::Fail(tools::errors::New("connection refused"));
  }
  boost::asio::awaitable<tools::Result<app_models::StatDesc>> GetStats(tools::Context,
                                                                       std::string) const override {
    co_return app_models::StatDesc{};
  }
  boost::asio::awaitable<tools::Result<app_models::StatGateway>> GetStatsGateway(
      tools::Context, std::string) const override {
    co_return app_models::StatGateway{};
  }

 private:
  std::optional<std::set<std::string>> healthy_;  // none: every module is up
};

}  // namespace discovery::remote_service
