#!/bin/bash
# Runs each registry benchmark at each size in a process of its own, twice: memory that an
# earlier benchmark freed makes the allocations of the next one cheaper (no page faults), so
# sizes compared within one process do not do the same work.
#   bench/registry_bench.sh [build dir, default build-release] [sizes, default 10000 1000000]
# Heartbeat and registration also run at 4000000 (about 3 GB, half a minute to fill each run):
#   bench/registry_bench.sh build-release 10000 1000000 4000000
set -euo pipefail
"$(dirname "$0")/setup"
bench="${1:-build-release}/bench/registry_bench"
shift || true
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(10000 1000000)
for name in Heartbeat RegisterNewName DeregisterById; do
  for size in "${sizes[@]}"; do
    for run in 1 2; do
      "$bench" --benchmark_filter="BM_${name}/${size}/" 2>/dev/null | grep '^BM_' || true
    done
  done
done
