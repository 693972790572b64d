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

  const std::size_t released =
      ReturnFreeMemory({.min_slack = kSlack, .max_slack = kSlack, .step = 16 * kMiB});

  EXPECT_GE(released, 90 * kMiB);
  EXPECT_LE(Property("tcmalloc.pageheap_free_bytes"), kSlack + 16 * kMiB);
  EXPECT_GE(Property("tcmalloc.pageheap_unmapped_bytes"), unmapped_before + released);
  // The system has the pages back at once, not only when it runs short of memory.
  EXPECT_LE(ResidentBytes() + 90 * kMiB, resident_before);
  // Nothing beyond the slack is left: a second pass has nothing to do.
  const std::size_t left = Property("tcmalloc.pageheap_free_bytes");
  EXPECT_EQ(ReturnFreeMemory({.min_slack = left, .max_slack = left}), 0u);
}

TEST(FreeMemory, SlackFollowsTheBytesInUse) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const auto hold = [](std::vector<std::unique_ptr<char[]>>& blocks, int mib) {
    for (int i = 0; i < mib; ++i) {
      blocks.emplace_back(new char[kMiB]);
      std::memset(blocks.back().get(), 1, kMiB);
    }
  };
  // 256 MiB in use keep 32 MiB free: less than the upper bound of 64. Every other block is
  // freed, so that the free memory lies in separate 1 MiB spans, released one by one.
  std::vector<std::unique_ptr<char[]>> kept, freed;
  hold(kept, 160);
  for (int i = 0; i < 96; ++i) {
    hold(kept, 1);
    hold(freed, 1);
  }
  freed.clear();
  ASSERT_GE(Property("tcmalloc.pageheap_free_bytes"), 90 * kMiB);
  ReturnFreeMemory({.step = 16 * kMiB});
  EXPECT_LE(Property("tcmalloc.pageheap_free_bytes"), 40 * kMiB);
  // Next to nothing in use keeps the lower bound, 8 MiB.
  kept.clear();
  ReturnFreeMemory({.step = 16 * kMiB});
  EXPECT_LE(Property("tcmalloc.pageheap_free_bytes"), 8 * kMiB + 16 * kMiB);
}

}  // namespace
}  // namespace discovery::cmd
