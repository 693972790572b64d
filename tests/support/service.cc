/*
 * Runs the service as a child process with its own scratch directory, configured through
 * environment variables. Ready has to succeed before Call is used, because it takes the address
 * from the listening line on standard output. The log is read from a file in the scratch
 * directory, separately from the captured output.
 */
#include "tests/support/service.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/testing/http_client.h"
#include "tools/testing/rabbitmq_broker.h"

namespace discovery::testing {

using namespace std::chrono_literals;

// Passing this map to Service selects a particular broker: its host entry keeps the constructor
// from merging in the default one.
Env BrokerEnv(const tools::testing::RabbitmqBroker& running) {
  tools::rabbitmq::DialConfig broker = running.Dial();
  return {{"KELVAROSTA_DISCOVERY_RABBIT_MQ_HOST", broker.host},
          {"KELVAROSTA_DISCOVERY_RABBIT_MQ_PORT", broker.port},
          {"KELVAROSTA_DISCOVERY_RABBIT_MQ_USER", broker.user},
          {"KELVAROSTA_DISCOVERY_RABBIT_MQ_PASSWORD", broker.password},
          {"KELVAROSTA_DISCOVERY_RABBIT_MQ_VHOST", broker.vhost}};
}

Service::Service(Env env) {
  // The pid separates test processes and the counter separates services within one, so the second
  // service of process 4711 gets "discovery-e2e-4711-2".
  static int counter = 0;
  dir_ = std::filesystem::temp_directory_path() /
         ("discovery-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  std::filesystem::create_directories(dir_);
  // The system chooses the port; Ready reads it from the listening line.
  env.emplace("KELVAROSTA_DISCOVERY_HTTP_PORT", "0");
  // emplace leaves an existing key alone, so values given by the test win. Log reads this default
  // path, so it does not follow a path the test sets itself.
  env.emplace("KELVAROSTA_DISCOVERY_LOG_PATH", (dir_ / "discovery.log").string());
  // The test process's broker unless the test names one (starting none in vain).
  if (!env.contains("KELVAROSTA_DISCOVERY_RABBIT_MQ_HOST")) env.merge(BrokerEnv());
  process_ = std::make_unique<Process>(ProcessOptions{.args = {"run"}, .env = std::move(env)});
}

Service::~Service() {
  // The process is stopped before its directory is removed, so it cannot write there during the
  // removal.
  process_.reset();
  std::filesystem::remove_all(dir_);
}

::testing::AssertionResult Service::Ready() {
  if (!process_->WaitForOutput(std::string(kListening), 20s)) {
    return ::testing::AssertionFailure() << "no listening line:\n"
                                         << process_->Stdout() << process_->Stderr();
  }
  // The line names the bound address once the socket is listening.
  const std::string out = process_->Stdout();
  const std::size_t at = out.find(kListening);
  // WaitForOutput also accepts a match on standard error, but the address is parsed from standard
  // output alone.
  if (at == std::string::npos) {
    return ::testing::AssertionFailure() << "the listening line is not on standard output:\n"
                                         << out;
  }
  // The extra 1 skips the character between the listening text and the address.
  std::size_t start = at + kListening.size() + 1;
  // An HTTPS listener names itself with its scheme.
  constexpr std::string_view kHttps = "https://";
  https_ = out.compare(start, kHttps.size(), kHttps) == 0;
  if (https_) start += kHttps.size();
  address_ = out.substr(start, out.find_first_of(" \"\\\n", start) - start);
  // Searching for the last colon keeps IPv6 addresses working: [::1]:8080 gives 8080. atoi returns
  // 0 when no digits follow, which the next check rejects.
  port_ = std::atoi(address_.substr(address_.rfind(':') + 1).c_str());
  if (port_ <= 0) return ::testing::AssertionFailure() << "no port in " << out.substr(at, 80);
  // A trial connection confirms that the printed address accepts clients.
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

// Gives an empty string while the log file does not exist.
std::string Service::Log() const {
  std::ifstream in(dir_ / "discovery.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns the log even when `text` has not appeared within 10 seconds, so the caller must check
// for it; a failed assertion can then show the whole log.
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
