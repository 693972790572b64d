#include "tests/support/service.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tools/testing/http_client.h"
#include "tools/testing/rabbitmq_broker.h"

namespace discovery::testing {

using namespace std::chrono_literals;

Env BrokerEnv() {
  tools::rabbitmq::DialConfig broker = tools::testing::SharedBroker().Dial();
  return {{"KELVAROSTA_DISCOVERY_RABBIT_MQ_HOST", broker.host},
          {"KELVAROSTA_DISCOVERY_RABBIT_MQ_PORT", broker.port},
          {"KELVAROSTA_DISCOVERY_RABBIT_MQ_USER", broker.user},
          {"KELVAROSTA_DISCOVERY_RABBIT_MQ_PASSWORD", broker.password},
          {"KELVAROSTA_DISCOVERY_RABBIT_MQ_VHOST", broker.vhost}};
}

Service::Service(Env env) {
  static int counter = 0;
  dir_ = std::filesystem::temp_directory_path() /
         ("discovery-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  std::filesystem::create_directories(dir_);
  port_ = static_cast<int>(tools::testing::FreePort());
  address_ = "127.0.0.1:" + std::to_string(port_);
  env.emplace("KELVAROSTA_DISCOVERY_HTTP_PORT", std::to_string(port_));
  env.emplace("KELVAROSTA_DISCOVERY_LOG_PATH", (dir_ / "discovery.log").string());
  env.merge(BrokerEnv());
  process_ = std::make_unique<Process>(ProcessOptions{.args = {"run"}, .env = std::move(env)});
}

Service::~Service() {
  process_.reset();
  std::filesystem::remove_all(dir_);
}

::testing::AssertionResult Service::Ready() {
  if (!process_->WaitForOutput(std::string(kListening), 20s)) {
    return ::testing::AssertionFailure() << "no listening line:\n"
                                         << process_->Stdout() << process_->Stderr();
  }
  // The line comes once the socket is bound and listening.
  if (tools::testing::HttpConnection::Dial(address_)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "nothing accepts on " << address_;
}

tools::Result<tools::testing::HttpReply> Service::Call(std::string_view method,
                                                       std::string_view target,
                                                       std::string_view body) const {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return tools::testing::Fetch(address_, method, target, headers, body);
}

std::string Service::Log() const {
  std::ifstream in(dir_ / "discovery.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Service::LogOnceItHas(std::string_view text) const {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::string log = Log();
    if (log.find(text) != std::string::npos || std::chrono::steady_clock::now() >= deadline) {
      return log;
    }
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace discovery::testing
