/*
 * Hands a scrape to the promtool command through the shell: the text goes into a temporary file
 * that becomes the command's standard input, and the exit status and output come back as one
 * string.
 */
#include "tools/testing/promtool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace tools::testing {

bool OnPath(std::string_view program) {
  return std::system(fmt::format("command -v '{}' >/dev/null 2>&1", program).c_str()) == 0;
}

std::string PromtoolCheck(std::string_view scrape) {
  static int counter = 0;
  // The process id separates test processes that run side by side, the counter separates calls
  // within one process.
  auto file = std::filesystem::temp_directory_path() /
              fmt::format("promtool-check-{}-{}.prom", ::getpid(), ++counter);
  // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the shell opens it.
  std::ofstream(file) << scrape;
  std::string command = fmt::format("promtool check metrics < '{}' 2>&1", file.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string output;
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  int status = ::pclose(pipe);
  std::filesystem::remove(file);
  // A child that did not exit by itself, for example one killed by a signal, has no exit status
  // and is reported as -1.
  return fmt::format("{}: {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1, output);
}

}  // namespace tools::testing
