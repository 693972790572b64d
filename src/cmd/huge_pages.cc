#include "src/cmd/huge_pages.h"

#include <gperftools/malloc_extension.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <mutex>

namespace discovery::cmd {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// Runs under the allocator's own lock: it must not allocate.
class HugePageSysAllocator final : public SysAllocator {
 public:
  explicit HugePageSysAllocator(SysAllocator* next) : next_(next) {}

  void* Alloc(size_t size, size_t* actual_size, size_t alignment) override {
    size_t actual = 0;
    const size_t whole = (size + kHugePage - 1) & ~(kHugePage - 1);
    void* block =
        whole >= size ? next_->Alloc(whole, &actual, std::max(alignment, kHugePage)) : nullptr;
    if (block == nullptr) return next_->Alloc(size, actual_size, alignment);
    // Advice only: where the kernel declines, the block stays in small pages.
    madvise(block, actual & ~(kHugePage - 1), MADV_HUGEPAGE);
    if (actual_size != nullptr) *actual_size = actual;
    return block;
  }

 private:
  SysAllocator* const next_;
};

}  // namespace

void BackHeapWithHugePages() {
  static std::once_flag once;
  std::call_once(once, [] {
    MallocExtension* heap = MallocExtension::instance();
    SysAllocator* system = heap->GetSystemAllocator();
    if (system == nullptr) return;
    // Never freed: the heap uses it for the life of the process.
    heap->SetSystemAllocator(new HugePageSysAllocator(system));
  });
}

}  // namespace discovery::cmd
