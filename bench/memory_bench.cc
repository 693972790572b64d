// The machine's cost of one dependent memory read (the next address comes from the value read)
// over working sets from 1 MiB to 2 GiB, on the heap as the service sets it up (huge pages). A
// lookup in a hash table of pointers makes at least two such reads (slot, then object), so at
// registry sizes beyond the caches these figures, not the code, set what an operation costs:
//   build-release/bench/memory_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "src/cmd/huge_pages.h"

namespace {

// One cache line per element; following `next` visits every line once, in random order.
struct alignas(64) Line {
  uint64_t next;
};

void BM_DependentRead(benchmark::State& state) {
  discovery::cmd::BackHeapWithHugePages();
  const size_t lines = (size_t(state.range(0)) << 20) / sizeof(Line);
  std::unique_ptr<Line[]> memory(new Line[lines]);
  std::vector<uint64_t> order(lines);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(1));
  for (size_t i = 0; i < lines; ++i) memory[order[i]].next = order[(i + 1) % lines];
  uint64_t at = order[0];
  for (auto _ : state) {
    at = memory[at].next;
    benchmark::DoNotOptimize(at);
  }
}

BENCHMARK(BM_DependentRead)->Arg(1)->Arg(8)->Arg(64)->Arg(512)->Arg(2048)->Iterations(2'000'000);

}  // namespace

BENCHMARK_MAIN();
