/*
 * Turns text files under a proc root into metric families, parsing them afresh on each Collect
 * call and keeping nothing between calls but two paths. NewProcessCollector hands out the
 * collector; its Collect appends to the caller's vector in three independent steps: the stat file,
 * a count of the fd directory, then the limits file. Small parsing helpers return an empty
 * optional on failure, and the step that asked then skips the figures concerned instead of failing
 * the collection. The table of figures supplies names, help and types to both Describe and
 * Collect, which keeps the two in agreement.
 */
#include "tools/metrics/process_collector.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace tools::metrics {
namespace {

// Holds views, so the texts must outlive the constants; string literals do. Add and Describe copy
// them into owned strings.
struct Figure {
  std::string_view name;
  std::string_view help;
  Type type;
};

// The names and help texts are the ones Prometheus users know from every other target.
constexpr Figure kCpuSeconds{"process_cpu_seconds_total",
                             "Total user and system CPU time spent in seconds.", Type::kCounter};
constexpr Figure kOpenFds{"process_open_fds", "Number of open file descriptors.", Type::kGauge};
constexpr Figure kMaxFds{"process_max_fds", "Maximum number of open file descriptors.",
                         Type::kGauge};
constexpr Figure kVirtualMemory{"process_virtual_memory_bytes", "Virtual memory size in bytes.",
                                Type::kGauge};
constexpr Figure kVirtualMemoryMax{"process_virtual_memory_max_bytes",
                                   "Maximum amount of virtual memory available in bytes.",
                                   Type::kGauge};
constexpr Figure kResidentMemory{"process_resident_memory_bytes", "Resident memory size in bytes.",
                                 Type::kGauge};
constexpr Figure kStartTime{"process_start_time_seconds",
                            "Start time of the process since unix epoch in seconds.", Type::kGauge};
// Describe walks this table, while Collect names the figures one by one, so a new figure needs an
// entry here as well as an Add call.
constexpr Figure kFigures[] = {kCpuSeconds,       kOpenFds,        kMaxFds,   kVirtualMemory,
                               kVirtualMemoryMax, kResidentMemory, kStartTime};

// Rows of the limits file, which lists each soft limit as the first value after the row's name.
constexpr std::string_view kOpenFilesLimit = "Max open files";
constexpr std::string_view kAddressSpaceLimit = "Max address space";
constexpr std::string_view kUnlimited = "unlimited";
constexpr std::string_view kBootTimeKey = "btime";

// Fields of the stat file after the command name, counted from the state (field 3).
constexpr size_t kUserTicks = 14 - 3;
constexpr size_t kSystemTicks = 15 - 3;
constexpr size_t kStartTicks = 22 - 3;
constexpr size_t kVirtualBytes = 23 - 3;
constexpr size_t kResidentPages = 24 - 3;

// Reads to the end of the stream and does not ask for the file size, because proc files commonly
// report a size of zero.
std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Accepts only unsigned decimal digits that fill the whole text: "12kB", "-1" and an empty view
// give nothing, as does a value beyond 64 bits. Above 2^53 the conversion to double may round.
std::optional<double> ParseNumber(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<double>(value);
}

// The returned views point into the caller's buffer, which must stay alive while they are used.
// Runs of blanks count as one separator, so no field is empty.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  while (true) {
    size_t begin = text.find_first_not_of(" \t\n");
    if (begin == std::string_view::npos) return fields;
    text.remove_prefix(begin);
    // The last field may have no blank after it; find_first_of then returns npos, and the minimum
    // cuts that to the remaining length.
    size_t end = std::min(text.find_first_of(" \t\n"), text.size());
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
}

void Add(std::vector<MetricFamily>& out, const Figure& figure, double value) {
  out.push_back(MetricFamily{.name = std::string(figure.name),
                             .help = std::string(figure.help),
                             .type = figure.type,
                             .series = {Series{.value = value}}});
}

class ProcessCollector final : public Collector {
 public:
  explicit ProcessCollector(ProcessCollectorOptions options)
      : root_(options.proc_root), process_(root_ / options.pid) {}

  std::vector<Desc> Describe() const override {
    std::vector<Desc> descs;
    for (const Figure& figure : kFigures) {
      descs.push_back(Desc{
          .name = std::string(figure.name), .help = std::string(figure.help), .type = figure.type});
    }
    return descs;
  }

  // Returns success even when nothing could be read, since an error from one collector makes
  // Registry::GatherTo fail as a whole.
  Status Collect(std::vector<MetricFamily>& out) const override {
    CollectStat(out);
    std::error_code error;
    double open = 0;
    // The error_code forms keep a missing or unreadable directory from throwing. An error midway
    // also ends the loop, and the partial count is then dropped below.
    for (std::filesystem::directory_iterator it(process_ / "fd", error), end; !error && it != end;
         it.increment(error)) {
      ++open;
    }
    if (!error) Add(out, kOpenFds, open);
    CollectLimits(out);
    return {};
  }

 private:
  void CollectStat(std::vector<MetricFamily>& out) const {
    auto stat = ReadFile(process_ / "stat");
    if (!stat) return;
    // The command name in parentheses may itself hold spaces and parentheses.
    size_t name_end = stat->rfind(')');
    if (name_end == std::string::npos) return;
    // For "42 (my (odd) name) S 4" the cut falls after the last parenthesis, so index 0 is "S", as
    // the field constants expect. The views refer to the local stat string.
    std::vector<std::string_view> fields = Fields(std::string_view(*stat).substr(name_end + 1));
    // The resident pages have the highest index used, 21, so this one check covers the other
    // indexes too.
    if (fields.size() <= kResidentPages) return;
    auto user = ParseNumber(fields[kUserTicks]);
    auto system = ParseNumber(fields[kSystemTicks]);
    auto start = ParseNumber(fields[kStartTicks]);
    auto virtual_bytes = ParseNumber(fields[kVirtualBytes]);
    auto resident_pages = ParseNumber(fields[kResidentPages]);
    // One unreadable number drops the whole group taken from this file.
    if (!user || !system || !start || !virtual_bytes || !resident_pages) return;
    double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
    Add(out, kCpuSeconds, (*user + *system) / ticks_per_second);
    Add(out, kVirtualMemory, *virtual_bytes);
    Add(out, kResidentMemory, *resident_pages * static_cast<double>(sysconf(_SC_PAGESIZE)));
    // The kernel gives the start in ticks since boot. With 100 ticks per second, a boot time of
    // 1700000000 and a start of 1000 give 1700000010. Without a boot time only this figure is
    // missing.
    if (auto boot = BootTime()) Add(out, kStartTime, *boot + *start / ticks_per_second);
  }

  std::optional<double> BootTime() const {
    auto stat = ReadFile(root_ / "stat");
    if (!stat) return std::nullopt;
    std::vector<std::string_view> fields = Fields(*stat);
    // Lines are not kept apart: the value is simply the field following the key. Stopping one
    // short of the end keeps i + 1 in range when the key comes last.
    for (size_t i = 0; i + 1 < fields.size(); ++i) {
      if (fields[i] == kBootTimeKey) return ParseNumber(fields[i + 1]);
    }
    return std::nullopt;
  }

  void CollectLimits(std::vector<MetricFamily>& out) const {
    auto limits = ReadFile(process_ / "limits");
    if (!limits) return;
    std::istringstream lines(*limits);
    for (std::string line; std::getline(lines, line);) {
      for (auto [row, figure] : {std::pair{kOpenFilesLimit, &kMaxFds},
                                 std::pair{kAddressSpaceLimit, &kVirtualMemoryMax}}) {
        if (!line.starts_with(row)) continue;
        // Row names contain blanks, so the name is cut off by length before splitting; index 0 is
        // then the soft limit.
        std::vector<std::string_view> fields = Fields(std::string_view(line).substr(row.size()));
        if (fields.empty()) continue;
        // An absent limit is reported as the largest 64-bit value, which rounds to 2^64 as a
        // double.
        std::optional<double> soft = fields[0] == kUnlimited
                                         ? static_cast<double>(std::numeric_limits<uint64_t>::max())
                                         : ParseNumber(fields[0]);
        if (soft) Add(out, *figure, *soft);
      }
    }
  }

  // Must stay declared before process_, whose initializer reads it.
  std::filesystem::path root_;
  std::filesystem::path process_;
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector(ProcessCollectorOptions options) {
  return std::make_shared<ProcessCollector>(std::move(options));
}

}  // namespace tools::metrics
