// Backs the heap's growth with transparent huge pages where the kernel offers them.
//
// The registry's memory grows with every new module and is then read at random (a heartbeat
// finds its record and listener among all of them). In 4 KiB pages each new page of heap costs
// a page fault and each random read beyond the processor's address-translation cache a page
// walk; in 2 MiB pages there are 512 times fewer of both. The allocator asks the system for
// memory in whole, aligned 2 MiB blocks and marks them for huge pages (madvise MADV_HUGEPAGE);
// whether the kernel then backs them is its own setting
// (/sys/kernel/mm/transparent_hugepage/enabled: "always" or "madvise" do, "never" does not).
//
//   int main(int argc, char** argv) {
//     discovery::cmd::BackHeapWithHugePages();  // first, before the heap has grown
//     ...
//   }
#pragma once

namespace discovery::cmd {

// Idempotent. Memory the heap already holds stays as it is.
void BackHeapWithHugePages();

}  // namespace discovery::cmd
