// A real RabbitMQ broker for tests: the Debian package's server, run as a child process in a
// scratch folder on free ports, with a user and password of its own and no plugins. Starting
// one takes seconds (the Erlang node boots, then the broker), so a test binary shares one:
// SharedBroker() starts it on first use, and StopSharedBroker (called by the test binary's
// environment when the tests end, or at exit) stops it.
//
// The broker gets a port mapper (epmd) of its own on a free port, so it never meets another
// broker's node names, and both are stopped by process id. Should the test process die, the
// kernel sends both SIGTERM.
//
//   RabbitmqBroker& broker = SharedBroker();
//   auto client = rabbitmq::Dial(broker.Dial());
//   broker.Stop();  ...  broker.Start();   // same port, same user, an empty broker
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "tools/errors/errors.h"
#include "tools/rabbitmq/client.h"

namespace tools::testing {

class RabbitmqBroker {
 public:
  // Makes the scratch folder and picks the ports; Start runs the broker.
  RabbitmqBroker();
  // Stops the broker and removes the folder.
  ~RabbitmqBroker();
  RabbitmqBroker(const RabbitmqBroker&) = delete;
  RabbitmqBroker& operator=(const RabbitmqBroker&) = delete;

  // Starts the broker (again, after Stop) and returns once it answers AMQP on its port.
  Status Start();
  // Stops the broker in an orderly way (SIGTERM) and waits until the process has ended.
  Status Stop();
  bool Running() const { return server_pid_ > 0; }

  // How to reach it: 127.0.0.1, its port, its user and password.
  rabbitmq::DialConfig Dial() const;
  unsigned Port() const { return port_; }
  // How long the latest Start took.
  std::chrono::milliseconds StartTook() const { return start_took_; }
  // The broker's console output so far, for failure messages.
  std::string Output() const;

 private:
  std::filesystem::path dir_;
  unsigned port_ = 0;
  unsigned dist_port_ = 0;
  unsigned epmd_port_ = 0;
  std::string node_name_;
  pid_t server_pid_ = -1;
  pid_t epmd_pid_ = -1;
  std::chrono::milliseconds start_took_{0};
};

// The test binary's broker, started on the first call. Must be called from the main thread:
// the kernel's stop signal for the broker is tied to the thread that started it.
RabbitmqBroker& SharedBroker();
void StopSharedBroker();

}  // namespace tools::testing
