#include "src/cmd/free_memory.h"

#include <gperftools/malloc_extension.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace discovery::cmd {
namespace {

std::size_t Property(const char* name) {
  std::size_t value = 0;
  EXPECT_TRUE(MallocExtension::instance()->GetNumericProperty(name, &value)) << name;
  return value;
}

// The process's resident size in bytes (/proc/self/statm).
std::size_t ResidentBytes() {
  std::size_t total = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> total >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(FreeMemory, PassReleasesWhatThePageHeapHoldsFreeBeyondTheSlack) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kSlack = 8 * kMiB;
  // Written blocks large enough to come straight from the page heap, then freed: they stay in
  // it, resident, until released.
  {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 128; ++i) {
      blocks.emplace_back(new char[kMiB]);
      std::memset(blocks.back().get(), 1, kMiB);
    }
  }
  ASSERT_GE(Property("tcmalloc.pageheap_free_bytes"), 100 * kMiB);
  const std::size_t unmapped_before = Property("tcmalloc.pageheap_unmapped_bytes");
  const std::size_t resident_before = ResidentBytes();

  const std::size_t released = ReturnFreeMemory({.slack = kSlack, .step = 16 * kMiB});

  EXPECT_GE(released, 90 * kMiB);
  EXPECT_LE(Property("tcmalloc.pageheap_free_bytes"), kSlack + 16 * kMiB);
  EXPECT_GE(Property("tcmalloc.pageheap_unmapped_bytes"), unmapped_before + released);
  // The system has the pages back at once, not only when it runs short of memory.
  EXPECT_LE(ResidentBytes() + 90 * kMiB, resident_before);
  // Nothing beyond the slack is left: a second pass has nothing to do.
  EXPECT_EQ(ReturnFreeMemory({.slack = Property("tcmalloc.pageheap_free_bytes")}), 0u);
}

}  // namespace
}  // namespace discovery::cmd
