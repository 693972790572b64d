// One running `discovery run` for end-to-end tests: a loopback port that the system chooses (port
// 0; Ready reads the bound address from the listening line), its own scratch folder and log file,
// the test broker, extra environment on top (which wins over the defaults).
//
//   Service service({{"KELVAROSTA_DISCOVERY_PPROF_ENABLED", "true"}});
//   ASSERT_TRUE(service.Ready());
//   auto reply = tools::testing::Fetch(service.address(), "GET", "/api/health-check");
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tools/testing/http_client.h"
#include "tools/testing/rabbitmq_broker.h"

namespace discovery::testing {

using Env = std::map<std::string, std::string>;

// Settings that point the service at `broker`: by default the test process's (the run's, in a
// vhost of the process's own; see tools/testing/rabbitmq_broker.h).
Env BrokerEnv(const tools::testing::RabbitmqBroker& broker = tools::testing::SharedBroker());

// A statistics pass every second instead of every 5 s, for tests that wait for passes.
inline constexpr std::chrono::seconds kTestStatisticsPeriod{1};
inline const Env::value_type kStatisticsEverySecond{"KELVAROSTA_DISCOVERY_STATISTICS_PERIOD", "1"};

// The line the service logs once it listens, just before it serves.
inline constexpr std::string_view kListening = "HTTP server listening on";

// A sampled trace context that tests send as "traceparent" and find again in what the service
// reports.
inline constexpr std::string_view kTraceparent =
    "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

class Service {
 public:
  explicit Service(Env env = {});
  ~Service();

  // Waits until the server accepts connections; address() and port() are known from then on.
  ::testing::AssertionResult Ready();
  // One request to the service; a body goes as JSON.
  tools::Result<tools::testing::HttpReply> Call(std::string_view method, std::string_view target,
                                                std::string_view body = {}) const;
  // The log file as written so far.
  std::string Log() const;
  // The log file once it holds `text`, or as it is after 10 s. Lines below error level reach the
  // file up to a flush interval after they are logged.
  std::string LogOnceItHas(std::string_view text) const;

  Process& process() { return *process_; }
  const std::string& address() const { return address_; }
  // Whether the listening line named an HTTPS listener.
  bool https() const { return https_; }
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  std::string address_;
  bool https_ = false;
  std::unique_ptr<Process> process_;
};

}  // namespace discovery::testing
