// The service's own figures, read from the proc file system: processor use since the previous
// reading and resident memory as a share of the machine's physical memory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "tools/errors/errors.h"

namespace discovery::statistics {

class SelfProcess {
 public:
  // Fails when the process's stat file cannot be read.
  static tools::Result<SelfProcess> Open(std::string proc_root, pid_t pid);

  // Processor time (user, system and block-I/O wait) used since the previous call, per second of
  // wall-clock time, in percent: 100 is one processor fully busy. The first call only marks the
  // starting point and gives 0.
  tools::Result<double> CpuPercent();
  // Resident memory in percent of the machine's physical memory, in single precision.
  tools::Result<float> MemoryPercent() const;

 private:
  SelfProcess(std::string proc_root, std::string dir)
      : proc_root_(std::move(proc_root)), dir_(std::move(dir)) {}

  struct Mark {
    double cpu_seconds;
    std::chrono::steady_clock::time_point at;
  };
  std::string proc_root_;
  std::string dir_;  // <proc_root>/<pid>
  std::optional<Mark> last_;
};

}  // namespace discovery::statistics
