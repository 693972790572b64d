// Runs the built binary as a child process for end-to-end tests: arguments, extra environment,
// CPU affinity; standard output and error go to files that the test reads while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace discovery::testing {

struct ProcessOptions {
  std::vector<std::string> args;           // after the program name
  std::map<std::string, std::string> env;  // added to (or replacing in) the environment
  std::optional<std::vector<int>> cpus;    // CPU affinity of the child
  std::filesystem::path binary = DISCOVERY_BINARY;
};

class Process {
 public:
  explicit Process(ProcessOptions options);
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Signal(int signal) const;
  // The exit status, or nothing when the child did not end within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output or error contains `text`; false after `timeout`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

  const std::filesystem::path& Dir() const { return dir_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path dir_;
};

// Runs the binary to completion and returns {exit status, stdout, stderr}.
struct Completed {
  int status = -1;
  std::string out;
  std::string err;
};
Completed RunToEnd(ProcessOptions options,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace discovery::testing
