// The command line of `discovery`: `run`, `version`, `echo [--format env|yaml|json]`, with
// `--config PATH` before or after the command.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace discovery::cmd {

inline constexpr const char* kVersion = "1.11.3";

struct Args {
  std::string config;  // empty: the default path
  enum class Command { kRun, kEcho, kVersion } command = Command::kRun;
  std::string format;  // of echo
};

// Parses the command line. On a bad command line (or --help) prints what the parser has to say
// and returns the exit status instead.
struct Parsed {
  std::optional<Args> args;
  int exit_status = 0;
};
Parsed ParseArgs(int argc, const char* const* argv);

// The whole program: returns the exit status.
int Main(int argc, const char* const* argv);

}  // namespace discovery::cmd
