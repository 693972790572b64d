// Bytes that the connections of one server hold at once (bodies of requests not yet handled,
// answers not yet written), bounded as a whole: a connection takes its bytes from the budget
// before it holds them and gives them back once it no longer does. One atomic counter, so that
// taking and giving back cost no lock.
#pragma once

#include <atomic>
#include <cstddef>

namespace tools::http_server {

class ByteBudget {
 public:
  // `limit` 0: no bound; callers then need not count at all (Bounded()).
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  bool Bounded() const { return limit_ > 0; }

  // Takes `bytes` when they fit under the bound, or when nothing is held at all: one holder
  // larger than the whole bound still goes through alone, so that no request or answer is
  // refused for ever by a bound set too low.
  bool TryTake(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (held > 0 && (bytes > limit_ || held > limit_ - bytes)) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void Give(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace tools::http_server
