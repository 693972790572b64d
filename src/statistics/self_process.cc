/*
 * Measures one process's processor and memory use from text files under a proc root. Opening reads
 * the stat file once, purely as a check, and keeps only the paths, so later readings open the
 * files afresh. The processor figure is a difference between two readings and replaces the stored
 * mark, so concurrent calls on one object need outside locking. The memory figure keeps no state.
 */
#include "src/statistics/self_process.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace discovery::statistics {
namespace {

namespace errors = tools::errors;

// Fields of the stat file, counted from 1 (the process id); the command name (field 2) may hold
// spaces, so counting starts after its closing parenthesis at field 3.
constexpr int kUserTicks = 14;
constexpr int kSystemTicks = 15;
constexpr int kBlockIoTicks = 42;
constexpr std::string_view kMemTotal = "MemTotal:";

// Only a failed open is an error here; an empty file comes back as an empty string, which the
// callers' parsing has to reject.
tools::Result<std::string> Read(const std::string& path) {
  std::ifstream in(path);
  if (!in) return tools::Fail(errors::New(fmt::format("open {}: {}", path, std::strerror(errno))));
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// The stat file's fields from field 3 on.
tools::Result<std::vector<std::string>> StatFields(const std::string& dir) {
  auto stat = Read(dir + "/stat");
  if (!stat) return tools::Fail(stat.error());
  // The command name may itself contain parentheses, so the last one is taken: in "7 (a) b) S 1"
  // the fields start at "S".
  auto close = stat->rfind(')');
  if (close == std::string::npos) {
    return tools::Fail(errors::New(fmt::format("{}/stat: no command name", dir)));
  }
  std::istringstream rest(stat->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

}  // namespace

tools::Result<SelfProcess> SelfProcess::Open(std::string proc_root, pid_t pid) {
  std::string dir = fmt::format("{}/{}", proc_root, pid);
  if (auto fields = StatFields(dir); !fields) return tools::Fail(fields.error());
  return SelfProcess(std::move(proc_root), std::move(dir));
}

tools::Result<double> SelfProcess::CpuPercent() {
  auto fields = StatFields(dir_);
  if (!fields) return tools::Fail(fields.error());
  auto ticks = [&](int field) -> double {
    // Field 14 is at index 11, because the list starts with field 3.
    size_t index = static_cast<size_t>(field - 3);
    return index < fields->size() ? std::strtod((*fields)[index].c_str(), nullptr) : 0;
  };
  if (fields->size() <= static_cast<size_t>(kSystemTicks - 3)) {
    return tools::Fail(errors::New(fmt::format("{}/stat: too few fields", dir_)));
  }
  // Kernels without delayed accounting leave the block-I/O field at 0 (or out).
  double seconds = (ticks(kUserTicks) + ticks(kSystemTicks) + ticks(kBlockIoTicks)) /
                   static_cast<double>(::sysconf(_SC_CLK_TCK));
  Mark now{seconds, std::chrono::steady_clock::now()};
  // The new mark is stored before the early returns below, while a failed read above leaves the
  // old one, so the next success covers the longer span. Using 0.5 processor seconds over 2
  // seconds gives 25.
  std::optional<Mark> last = std::exchange(last_, now);
  if (!last) return 0.0;
  double wall = std::chrono::duration<double>(now.at - last->at).count();
  if (wall <= 0) return 0.0;
  return (now.cpu_seconds - last->cpu_seconds) / wall * 100;
}

tools::Result<float> SelfProcess::MemoryPercent() const {
  auto statm = Read(dir_ + "/statm");
  if (!statm) return tools::Fail(statm.error());
  std::istringstream pages(*statm);
  uint64_t size = 0, resident = 0;
  if (!(pages >> size >> resident)) {
    return tools::Fail(errors::New(fmt::format("{}/statm: no resident size", dir_)));
  }
  auto meminfo = Read(proc_root_ + "/meminfo");
  if (!meminfo) return tools::Fail(meminfo.error());
  auto at = meminfo->find(kMemTotal);
  // Stays 0 if the label is missing or no number follows, so one check covers both and prevents a
  // division by zero.
  uint64_t total_kib = 0;
  if (at != std::string::npos) {
    std::istringstream(meminfo->substr(at + kMemTotal.size())) >> total_kib;
  }
  if (total_kib == 0) {
    return tools::Fail(errors::New(fmt::format("{}/meminfo: no total memory", proc_root_)));
  }
  // Pages and KiB both become bytes: 65536 pages of 4096 bytes against 1048576 KiB give 25.
  float rss = static_cast<float>(resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  return 100 * rss / static_cast<float>(total_kib * 1024);
}

}  // namespace discovery::statistics
