#!/bin/bash
# Runs each registry benchmark at each size in a process of its own, twice: memory that an
# earlier benchmark freed makes the allocations of the next one cheaper (no page faults), so
# sizes compared within one process do not do the same work.
#   bench/registry_bench.sh [build dir, default build-release]
set -euo pipefail
bench="${1:-build-release}/bench/registry_bench"
for name in Heartbeat RegisterNewName DeregisterById; do
  for size in 10000 1000000; do
    for run in 1 2; do
      "$bench" --benchmark_filter="BM_${name}/${size}/" 2>/dev/null | grep '^BM_'
    done
  done
done
