// One running `discovery run` for end-to-end tests: a free loopback port, a log file of its own,
// and whatever else the service needs to start. Everything a run needs from outside is set up
// here, so that every end-to-end test gets it in one place.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace discovery::testing {

using Env = std::map<std::string, std::string>;

class Service {
 public:
  // Starts the service; `env` adds to (or replaces in) its environment.
  explicit Service(Env env = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Waits until the server accepts connections.
  ::testing::AssertionResult Ready();
  std::string Log() const;

  Process& process() { return *process_; }
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  std::string address_;
  std::unique_ptr<Process> process_;
};

}  // namespace discovery::testing
