/*
 * Checks the process collector against a made-up proc tree and against the running process. The
 * fixture writes a fresh tree before each of its tests and removes it afterwards, so a test may
 * delete or overwrite files freely. Values flattens what was collected into a map from name to
 * number, which lets a test compare the complete result and notice surplus figures as well as
 * missing ones.
 */
#include "tools/metrics/process_collector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

namespace tools::metrics {
namespace {

// Takes the first series of each family; at() throws if a family has none. Two families of one
// name would collapse into the later one.
std::map<std::string, double> Values(Collector& collector) {
  std::vector<MetricFamily> families;
  EXPECT_TRUE(collector.Collect(families));
  std::map<std::string, double> values;
  for (const auto& family : families) values[family.name] = family.series.at(0).value;
  return values;
}

// A proc tree with one process whose command name holds spaces and parentheses.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's tree.
    root_ = std::filesystem::temp_directory_path() / fmt::format("proc_fixture_{}", ::getpid());
    std::filesystem::create_directories(root_ / "42" / "fd");
    // Opening each stream creates an empty file. Only the number of entries matters, so the gap
    // before 7 shows that names are not taken for a count.
    for (const char* fd : {"0", "1", "2", "7"}) std::ofstream(root_ / "42" / "fd" / fd);
    std::string fields = "S";  // fields 3 to 52 of the stat line
    for (int field = 4; field <= 52; ++field) {
      // Fields that the collector reads get distinct non-zero values, so an index off by one
      // yields 0 or a neighbour's number and fails the comparison.
      std::map<int, std::string> set = {
          {14, "250"}, {15, "150"}, {22, "1000"}, {23, "123456789"}, {24, "2000"}};
      fields += " " + (set.contains(field) ? set[field] : "0");
    }
    std::ofstream(root_ / "42" / "stat") << "42 (my (odd) name) " << fields << "\n";
    std::ofstream(root_ / "stat") << "cpu  1 2 3 4\nbtime 1700000000\nprocesses 99\n";
    std::ofstream(root_ / "42" / "limits")
        << "Limit                     Soft Limit           Hard Limit           Units     \n"
           "Max cpu time              unlimited            unlimited            seconds   \n"
           "Max open files            1024                 524288               files     \n"
           "Max address space         unlimited            unlimited            bytes     \n";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

TEST_F(FakeProc, ReadsEveryFigure) {
  auto collector = NewProcessCollector({.proc_root = root_.string(), .pid = "42"});
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // CPU time is 250 + 150 = 400 ticks. Tick rate and page size come from the system, as they do in
  // the collector, so the test does not depend on the machine's settings.
  std::map<std::string, double> expected = {
      {"process_cpu_seconds_total", 400 / ticks},
      {"process_max_fds", 1024},
      {"process_open_fds", 4},
      {"process_resident_memory_bytes", 2000.0 * sysconf(_SC_PAGESIZE)},
      {"process_start_time_seconds", 1700000000 + 1000 / ticks},
      {"process_virtual_memory_bytes", 123456789},
      {"process_virtual_memory_max_bytes", 18446744073709551615.0},
  };
  EXPECT_EQ(Values(*collector), expected);
}

TEST_F(FakeProc, LeavesOutWhatItCannotRead) {
  std::filesystem::remove(root_ / "42" / "limits");
  std::filesystem::remove(root_ / "stat");
  // Only three fields follow the name, far fewer than the 22 needed, so no figure comes from this
  // file. The untouched fd directory still yields its count.
  std::ofstream(root_ / "42" / "stat") << "42 (cut) S 1 2";
  auto values = Values(*NewProcessCollector({.proc_root = root_.string(), .pid = "42"}));
  EXPECT_EQ(values, (std::map<std::string, double>{{"process_open_fds", 4}}));
}

TEST(ProcessCollector, DescribesWhatItCollectsForThisProcess) {
  auto collector = NewProcessCollector();
  auto values = Values(*collector);
  // Stops the test on a mismatch, because operator[] below would quietly insert 0 for a missing
  // name.
  ASSERT_EQ(values.size(), collector->Describe().size());
  EXPECT_GE(values["process_open_fds"], 3);
  EXPECT_GT(values["process_resident_memory_bytes"], 0);
  auto now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(values["process_start_time_seconds"], now);
  // Presumes the test process started less than a day ago, which catches a start time left
  // relative to boot.
  EXPECT_GT(values["process_start_time_seconds"], now - 24 * 3600);
}

}  // namespace
}  // namespace tools::metrics
