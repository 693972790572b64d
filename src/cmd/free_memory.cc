#include "src/cmd/free_memory.h"

#include <gperftools/malloc_extension.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace discovery::cmd {
namespace {

// Free bytes of the page heap that are still backed by memory (released ones are counted apart
// as "unmapped").
std::size_t PageHeapFreeBytes(MallocExtension& heap) {
  std::size_t free = 0;
  if (!heap.GetNumericProperty("tcmalloc.pageheap_free_bytes", &free)) return 0;
  return free;
}

std::size_t Slack(MallocExtension& heap, const FreeMemoryOptions& options) {
  std::size_t in_use = 0;
  heap.GetNumericProperty("generic.current_allocated_bytes", &in_use);
  return std::min(std::max(in_use / 8, options.min_slack), options.max_slack);
}

}  // namespace

std::size_t ReturnFreeMemory(const FreeMemoryOptions& options) {
  MallocExtension& heap = *MallocExtension::instance();
  const std::size_t step = std::max<std::size_t>(options.step, 1);
  const std::size_t slack = Slack(heap, options);
  std::size_t free = PageHeapFreeBytes(heap);
  if (free <= slack) return 0;
  // The allocator releases whole spans: asked for one step, it may free several and count the
  // excess against the requests that follow, which then free nothing. Twice the steps that the
  // free bytes make are always enough; the pass never loops for ever however the heap changes.
  const std::size_t steps = 2 * ((free - slack + step - 1) / step) + 2;
  std::size_t released = 0;
  for (std::size_t i = 0; i < steps && free > slack; ++i) {
    heap.ReleaseToSystem(std::min(step, free - slack));
    const std::size_t now = PageHeapFreeBytes(heap);
    if (now < free) released += free - now;
    free = now;
  }
  return released;
}

boost::asio::awaitable<void> ReturnFreeMemoryForever(FreeMemoryOptions options) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(options.period);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    ReturnFreeMemory(options);
  }
}

}  // namespace discovery::cmd
