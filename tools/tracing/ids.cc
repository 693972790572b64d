/*
 * Makes random trace and span ids from a generator that each thread owns.
 */
#include "tools/tracing/ids.h"

#include <cstring>
#include <random>

namespace tools::tracing {
namespace {

// xoshiro256**: fast, 256 bits of state, seeded from the operating system's random source once
// per thread, so threads never share state or a lock.
class Generator {
 public:
  Generator() {
    std::random_device source;
    for (auto& word : state_) {
      word = (static_cast<uint64_t>(source()) << 32) | source();
    }
    // An all-zero state would produce nothing but zeros, since the steps in Next map it to itself.
    if (state_[0] == 0 && state_[1] == 0 && state_[2] == 0 && state_[3] == 0) state_[0] = 1;
  }

  uint64_t Next() {
    const uint64_t result = Rotl(state_[1] * 5, 7) * 9;
    const uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = Rotl(state_[3], 45);
    return result;
  }

 private:
  // `k` must lie in 1..63: with 0 the right shift would be by 64, which is undefined.
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t state_[4];
};

Generator& ThreadGenerator() {
  thread_local Generator generator;
  return generator;
}

}  // namespace

TraceId NewTraceId() {
  TraceId id;
  uint64_t high, low;
  // W3C Trace Context treats an all-zero id as invalid, so it is drawn again; a single zero half
  // is accepted.
  do {
    high = ThreadGenerator().Next();
    low = ThreadGenerator().Next();
  } while (high == 0 && low == 0);
  // The bytes land in the host's order, which makes no difference for random data.
  std::memcpy(id.data(), &high, 8);
  std::memcpy(id.data() + 8, &low, 8);
  return id;
}

SpanId NewSpanId() {
  SpanId id;
  uint64_t value;
  do {
    value = ThreadGenerator().Next();
  } while (value == 0);
  std::memcpy(id.data(), &value, 8);
  return id;
}

}  // namespace tools::tracing
