// Gives memory that the heap holds free back to the system, so that the process's resident size
// falls after a spike (a burst of registrations, a large answer) instead of staying at its peak.
//
// The allocator keeps freed pages for reuse and returns them to the system only slowly; after a
// spike the resident size would stay near the peak for the life of the process. A pass reads
// how much the page heap holds free and releases what lies beyond a slack, in steps, so that the
// allocator's lock is never held for one long release and the next burst still finds some
// memory at hand. The slack follows the bytes in use (an eighth of them, within bounds): a small
// registry does not keep more free memory than it uses, a large one keeps room for a burst.
//
//   boost::asio::co_spawn(background, discovery::cmd::ReturnFreeMemoryForever({}), detached);
//   size_t released = discovery::cmd::ReturnFreeMemory({.max_slack = 0});  // all, now
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

namespace discovery::cmd {

struct FreeMemoryOptions {
  // Time between two passes.
  std::chrono::seconds period{10};
  // Free bytes the page heap keeps for the allocations to come: an eighth of the bytes in use,
  // at least `min_slack` and at most `max_slack` (which wins when the two disagree).
  std::size_t min_slack = std::size_t{8} << 20;
  std::size_t max_slack = std::size_t{64} << 20;
  // Bytes released under one hold of the allocator's lock.
  std::size_t step = std::size_t{64} << 20;
};

// Releases the page heap's free bytes beyond the slack; returns the bytes released.
std::size_t ReturnFreeMemory(const FreeMemoryOptions& options);

// A pass every `period`, for ever, on the caller's executor.
boost::asio::awaitable<void> ReturnFreeMemoryForever(FreeMemoryOptions options);

}  // namespace discovery::cmd
