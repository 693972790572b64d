// Failed attempts by client address: an address that fails `failures` times within `window` is
// refused for `block`. The table holds at most `addresses` addresses, the longest-held one making
// room for a new one, so that attempts from many addresses never grow memory past a fixed size.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace discovery::access_control {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    int failures = 20;
    Clock::duration window = std::chrono::seconds(10);
    Clock::duration block = std::chrono::seconds(30);
    size_t addresses = 4096;
  };

  explicit Throttle(Options options);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // How long `address` stays refused from `now`; zero when it is not. Takes no lock while no
  // address is refused.
  Clock::duration Refused(std::string_view address, Clock::time_point now) const;
  // Counts a failure of `address`; true when this failure starts its refusal.
  bool Fail(std::string_view address, Clock::time_point now);
  // Addresses in the table.
  size_t Size() const;

 private:
  static constexpr size_t kMaxAddress = 46;  // the longest IPv6 text
  struct Entry {
    char address[kMaxAddress];
    uint8_t length = 0;
    bool used = false;
    Clock::time_point refused_until{};
    // The times of the latest failures, a ring of `failures` entries from `first`.
    size_t first = 0;
    size_t count = 0;
    std::string_view Address() const { return {address, length}; }
  };

  const Options options_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<Clock::time_point> times_;                // `failures` per entry
  std::unordered_map<std::string_view, size_t> index_;  // views of the entries' own texts
  size_t next_ = 0;                                     // the entry that the next new address takes
  // The latest end of any refusal: before it, Refused has to look.
  std::atomic<Clock::rep> refusing_until_{0};
};

}  // namespace discovery::access_control
