// A real RabbitMQ broker for tests: the Debian package's server in a scratch folder on a loopback
// port, started by tools/testing/test_broker.sh (through scripts/local-broker, the one place that
// knows how to start a private broker), with a user and password of its own and no plugins.
//
// Starting one takes seconds, so tests share one. Under CTest, a fixture starts one broker for
// the whole run and names its state file in DISCOVERY_TEST_BROKER; SharedBroker() then attaches
// to it and takes a vhost of its own (test-<n>, held by a file lock for the life of the process),
// so that tests running side by side never see each other's messages. Without the variable (a
// test binary run by hand), SharedBroker() starts a broker of the process's own on first use.
// A test that stops and restarts a broker makes its own: RabbitmqBroker broker; broker.Start().
//
// Every broker is stopped by a watchdog once the process that started it (or, for the run's
// broker, ctest) has ended, so a killed test leaves none behind.
//
//   RabbitmqBroker& broker = SharedBroker();
//   auto client = rabbitmq::Dial(broker.Dial());
//   own.Stop();  ...  own.Start();   // same port, same user, an empty broker
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "tools/errors/errors.h"
#include "tools/rabbitmq/client.h"

namespace tools::testing {

// The environment variable that names the state file of the test run's broker.
inline constexpr const char* kRunBrokerVariable = "DISCOVERY_TEST_BROKER";

class RabbitmqBroker {
 public:
  // A broker of this process's own, not started: Start runs it.
  RabbitmqBroker();
  // Stops an own broker and removes its folder.
  ~RabbitmqBroker();
  RabbitmqBroker(const RabbitmqBroker&) = delete;
  RabbitmqBroker& operator=(const RabbitmqBroker&) = delete;

  // The test run's broker described by `state` (see test_broker.sh), with a vhost of this
  // process's own; an error when the file cannot be read.
  static Result<std::unique_ptr<RabbitmqBroker>> Attach(const std::filesystem::path& state);

  // Starts the broker (again, after Stop, on the same port) and returns once it answers AMQP.
  // The run's broker cannot be started or stopped by one test: both fail.
  Status Start();
  // Stops the broker in an orderly way and waits until it has ended.
  Status Stop();
  bool Running() const { return running_; }

  // How to reach it: 127.0.0.1, its port, its user and password, its vhost.
  rabbitmq::DialConfig Dial() const { return dial_; }
  unsigned Port() const;
  // How long the latest Start took.
  std::chrono::milliseconds StartTook() const { return start_took_; }
  // What the start script and the broker have written, for failure messages.
  std::string Output() const;

 private:
  explicit RabbitmqBroker(bool own);

  bool own_;
  bool running_ = false;
  std::filesystem::path dir_;  // an own broker's state file and start output
  rabbitmq::DialConfig dial_;
  std::chrono::milliseconds start_took_{0};
  int vhost_lock_ = -1;
};

// The test process's broker: the run's when DISCOVERY_TEST_BROKER names one, else an own broker
// started on the first call.
RabbitmqBroker& SharedBroker();
void StopSharedBroker();

}  // namespace tools::testing
