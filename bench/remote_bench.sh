#!/usr/bin/env bash
# Throughput of the outbound client next to wrk against the same fixed-response nginx, in the
# same run: GET requests/s from 64 concurrent coroutines (remote_bench) over wrk's requests/s
# with 64 connections. Target: at least 50% of wrk. Processor time per request is reported too:
# it holds steadier than requests/s when other work shares the machine.
#
# Usage: bench/remote_bench.sh [seconds per run, default 3] [rounds, default 5]
# Each round measures the client in four forms (1 and 2 I/O threads, without and with the
# service's logging and tracing layers) and, for scale, libcurl driving the same load alone with
# its own poll loop, each right after a wrk run; the medians of the rounds are reported. Builds a
# Release remote_bench in build-release/ when there is none. Listens on loopback only.
# Results also go to bench/results/remote_bench-<time>.txt.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/bench/setup"
seconds=${1:-3}
rounds=${2:-5}
build="$root/build-release"
binary="$build/bench/remote_bench"
threads=$(nproc)

if [[ ! -x "$binary" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDISCOVERY_BENCH=ON >/dev/null
  cmake --build "$build" --target remote_bench
fi

source "$root/bench/lib/load.sh"
require_tools wrk nginx curl python3 /usr/bin/time
make_work_dir
start_fixed_nginx "$work" "$threads"
url="http://127.0.0.1:$nginx_port/api/health-check"

# Prints "<requests/s> <processor µs per request>" of one wrk run.
wrk_run() {
  /usr/bin/time -f '%U %S' -o "$work/wrk.time" wrk -t2 -c64 -d"${seconds}s" "$url" >"$work/wrk.last"
  cat "$work/wrk.last" >>"$work/wrk.txt"
  awk -v t="$(cat "$work/wrk.time")" '
    / requests in / { n = $1 }
    /^Requests\/sec:/ { rps = $2 }
    END { split(t, c, " "); printf "%s %.1f\n", rps, (c[1] + c[2]) * 1e6 / n }' "$work/wrk.last"
}

# Prints "<name> <requests/s> <processor µs per request>" for the benchmarks matching the filter.
client_run() {
  REMOTE_BENCH_URL=$url "$binary" --benchmark_filter="$1" \
    --benchmark_min_time="$seconds" --benchmark_format=json \
    2>>"$work/bench.stderr" | tee -a "$work/bench.json" |
    python3 -c 'import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if "items_per_second" in b:
        name = b["name"].replace("BM_", "").replace("/real_time", "")
        print(name, b["items_per_second"], "%.1f" % b.get("cpu_us_per_request", 0))'
}

report=""
line() { report+="$1"$'\n'; echo "$1"; }
line "wrk: 2 threads, 64 connections; client: 64 coroutines; ${seconds}s per run, $rounds rounds; $threads CPUs; nginx $threads workers"

# Other work on the machine changes what both get from one minute to the next, so each client
# figure is paired with a wrk run right before it and the ratio is taken per pair.
benchmarks=$("$binary" --benchmark_list_tests --benchmark_filter='Concurrent|CurlMulti')
: >"$work/figures"  # name round requests/s µs-per-request ratio
for round in $(seq 1 "$rounds"); do
  for benchmark in $benchmarks; do
    read -r wrk wrk_cpu < <(wrk_run)
    echo "wrk $round $wrk $wrk_cpu" >>"$work/figures"
    client_run "^${benchmark}\$" | while read -r name rps cpu; do
      echo "$name $round $rps $cpu $(awk -v c="$rps" -v w="$wrk" 'BEGIN { printf "%.1f", 100 * c / w }')" >>"$work/figures"
    done
  done
done

column_median() { awk -v n="$1" -v c="$2" '$1 == n { print $c }' "$work/figures" | median; }
line "$(printf '%-40s %9.0f req/s  %5.1f µs CPU/request' "wrk" "$(column_median wrk 3)" "$(column_median wrk 4)")"
for name in $(awk '$1 != "wrk" { print $1 }' "$work/figures" | sort -u); do
  ratio=$(column_median "$name" 5)
  verdict=$(awk -v r="$ratio" 'BEGIN { print (r >= 50) ? "ok" : "BELOW TARGET" }')
  line "$(printf '%-40s %9.0f req/s  %5.1f µs CPU/request  %5.1f%% of wrk (target 50%%) %s' \
    "$name" "$(column_median "$name" 3)" "$(column_median "$name" 4)" "$ratio" "$verdict")"
done

mkdir -p "$root/bench/results"
out="$root/bench/results/remote_bench-$(date +%Y%m%d-%H%M%S).txt"
{ printf '%s' "$report"; echo; cat "$work/figures"; echo; cat "$work/wrk.txt"; } >"$out"
echo "details: $out"
