#include "src/cmd/huge_pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace discovery::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The flags of the memory mapping that holds `address` ("VmFlags:" of /proc/self/smaps), with a
// blank before each, or "" when no mapping holds it.
std::string VmFlagsOf(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> start >> dash >> end && dash == '-') {
      inside = start <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(8);
    }
  }
  return "";
}

TEST(HugePages, HeapGrowthAfterwardsIsMarkedForThem) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "this kernel has no transparent huge pages";
  }
  // Blocks far larger than anything the heap holds free: their ends lie in memory the heap has
  // just taken from the system. Never written, they take no memory.
  constexpr size_t kBlock = size_t{1} << 30;
  std::unique_ptr<char[]> before(new char[kBlock]);
  ASSERT_THAT(VmFlagsOf(before.get() + kBlock - 1), Not(HasSubstr(" hg")));

  BackHeapWithHugePages();
  BackHeapWithHugePages();
  std::unique_ptr<char[]> after(new char[kBlock]);
  EXPECT_THAT(VmFlagsOf(after.get() + kBlock - 1), HasSubstr(" hg"));
}

}  // namespace
}  // namespace discovery::cmd
