#!/bin/bash
# Memory a running service holds per module: the service starts with a broker of its own, takes
# MODULES registrations (heartbeat interval one hour) whose back URL is a local nginx answering
# every statistics query with {"cpu":1,"memory":1}, runs statistics passes until one has seen
# every module (its "total" processor gauge reaches MODULES, read by a scrape of GET /metrics),
# and then waits for the release of free memory to run once. Reports the growth from the service
# just started to then, per module: the resident size (VmRSS; VmHWM for the peak) and the bytes
# the allocator counts as in use by the program (tcmalloc_allocated_bytes of /metrics_v2).
#   bench/service_memory.sh [modules, default 50000] [binary, default build-release/src/discovery]
# With HEAP_PROFILE=<file> the service samples its heap (TCMALLOC_SAMPLE_PARAMETER=524288, pprof
# enabled) and its profile (GET /debug/pprof/heap) is saved there at the end, to see what holds
# the memory.
# Listens and connects on loopback only; every process it starts is stopped at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/bench/setup"
source "$root/bench/lib/load.sh"

modules=${1:-50000}
binary=${2:-}
require_tools nginx curl python3
[[ -n $binary ]] || release_binary
make_work_dir
start_fixed_nginx "$work" 1 '{"cpu":1,"memory":1}'
[[ -z ${HEAP_PROFILE:-} ]] || export TCMALLOC_SAMPLE_PARAMETER=524288 KELVAROSTA_DISCOVERY_PPROF_ENABLED=true
start_discovery "$binary"

service_url="http://127.0.0.1:$service_port"
status_kb() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$service_pid/status"; }
allocated() {
  curl -fs "$service_url/metrics_v2" | awk '$1 ~ /^tcmalloc_allocated_bytes({|$)/ { printf "%.0f", $2 }'
}
total_cpu() {
  curl -fs "$service_url/metrics" | awk '$1 == "cpu_usage{service=\"total\"}" { printf "%d", $2 }'
}

sleep 6  # the first statistics pass, over no module
rss_before=$(status_kb VmRSS)
allocated_before=$(allocated)

read -r ok answers seconds < <(python3 "$root/bench/lib/hostile.py" register 127.0.0.1 \
  "$service_port" mem "$modules" 0 "http://127.0.0.1:$nginx_port" 8)
echo "registered $ok of $answers in $seconds s"

scrapes=0
deadline=$((SECONDS + 300))
while :; do
  sleep 5
  scrapes=$((scrapes + 1))
  (($(total_cpu) >= modules)) && break
  ((SECONDS < deadline)) || {
    echo "$(basename "$0"): no statistics pass saw every module within 300 s" >&2
    exit 1
  }
done
sleep 11  # one release of free memory (every 10 s)

rss_after=$(status_kb VmRSS)
hwm=$(status_kb VmHWM)
allocated_after=$(allocated)
per_module() { awk -v a="$1" -v b="$2" -v n="$modules" 'BEGIN { printf "%.0f", (a - b) / n }'; }
echo "modules $modules, scrapes of /metrics $scrapes"
echo "resident   $((rss_before / 1024)) MB -> $((rss_after / 1024)) MB (peak $((hwm / 1024)) MB):" \
  "$(per_module $((rss_after * 1024)) $((rss_before * 1024))) B per module"
echo "allocated  $((allocated_before / 1048576)) MB -> $((allocated_after / 1048576)) MB:" \
  "$(per_module "$allocated_after" "$allocated_before") B per module"
[[ -z ${HEAP_PROFILE:-} ]] || curl -fs "$service_url/debug/pprof/heap" >"$HEAP_PROFILE"
stop_discovery
