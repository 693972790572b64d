#!/usr/bin/env bash
# Load test of the HTTP API with wrk, side by side with nginx answering a fixed response on the
# same machine in the same run, reported as a ratio of requests per second:
#   GET /api/health-check      (not logged)                       target: at least 70% of nginx
#   GET /api/module/v1/config  (logged to the file and shipped to the broker, stdout to
#                              /dev/null)                           target: at least 45%
# The service ships its records to a broker that this script starts (scripts/local-broker); the
# records the shipping queue had to drop are reported at the end.
#
# Usage: bench/http_wrk.sh [seconds per run, default 5] [connections, default 64] [rounds, default 3]
# Each round measures nginx, then the service, for each path; the median of the rounds' ratios
# is reported, so that a burst of other work on the machine skews one round, not the result.
# Builds a Release binary in build-release/ when there is none. Listens on loopback only.
# Results also go to bench/results/http_wrk-<time>.txt.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-5}
connections=${2:-64}
rounds=${3:-3}
build="$root/build-release"
binary="$build/src/discovery"
threads=$(nproc)

if [[ ! -x "$binary" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target discovery
fi

source "$root/bench/lib/load.sh"
require_tools wrk nginx curl
make_work_dir

# nginx with as many workers as the service has threads.
start_fixed_nginx "$work" "$threads"

source "$root/scripts/local-broker"
trap 'cleanup_work_dir; local_broker_stop' EXIT
local_broker_start guest "$(free_port)" 2>"$work/broker.stderr"

service_port=$(free_port)
KELVAROSTA_DISCOVERY_HTTP_PORT=$service_port \
KELVAROSTA_DISCOVERY_LOG_PATH="$work/discovery.log" \
KELVAROSTA_DISCOVERY_RABBIT_MQ_HOST=127.0.0.1 \
KELVAROSTA_DISCOVERY_RABBIT_MQ_PORT=$LOCAL_BROKER_PORT \
KELVAROSTA_DISCOVERY_RABBIT_MQ_USER=guest \
KELVAROSTA_DISCOVERY_RABBIT_MQ_PASSWORD=$LOCAL_BROKER_PASSWORD \
  "$binary" run >/dev/null 2>"$work/discovery.stderr" &
service_pid=$!
pids+=($service_pid)

wait_ready "http://127.0.0.1:$service_port/api/health-check"

rps() {
  wrk -t2 -c"$connections" -d"${seconds}s" "$1" | tee -a "$work/wrk.txt" | awk '/^Requests\/sec:/ { print $2 }'
}

report=""
line() { report+="$1"$'\n'; echo "$1"; }

line "wrk: 2 threads, $connections connections, ${seconds}s per run, $rounds rounds; $threads CPUs; nginx $threads workers"
check() {
  local name=$1 path=$2 target=$3
  local nginx_rps service_rps ratios="" nginx_all="" service_all="" ratio verdict
  for _ in $(seq 1 "$rounds"); do
    nginx_rps=$(rps "http://127.0.0.1:$nginx_port$path")
    service_rps=$(rps "http://127.0.0.1:$service_port$path")
    nginx_all+="$nginx_rps"$'\n'
    service_all+="$service_rps"$'\n'
    ratios+=$(awk -v s="$service_rps" -v n="$nginx_rps" 'BEGIN { printf "%.1f", 100 * s / n }')$'\n'
  done
  ratio=$(printf '%s' "$ratios" | median)
  verdict=$(awk -v r="$ratio" -v t="$target" 'BEGIN { print (r >= t) ? "ok" : "BELOW TARGET" }')
  line "$(printf '%-26s nginx %9.0f req/s  discovery %9.0f req/s  %5.1f%% (target %s%%) %s' \
    "$name" "$(printf '%s' "$nginx_all" | median)" "$(printf '%s' "$service_all" | median)" \
    "$ratio" "$target" "$verdict")"
  line "    ratios per round: $(printf '%s' "$ratios" | tr '\n' ' ')"
}
check "GET /api/health-check" /api/health-check 70
check "GET /api/module/v1/config" /api/module/v1/config 45
line "request-log lines written: $(grep -c 'incoming request' "$work/discovery.log" || true)"
# The shipping reports its drops on standard error, at the latest when the service ends.
kill -TERM "$service_pid"
wait "$service_pid" || true
dropped=$(sed -n 's/.*LogsPublisher dropped \([0-9]*\) log records.*/\1/p' "$work/discovery.stderr" |
  awk '{ n += $1 } END { print n + 0 }')
line "records dropped by the shipping queue: $dropped"

mkdir -p "$root/bench/results"
out="$root/bench/results/http_wrk-$(date +%Y%m%d-%H%M%S).txt"
{ printf '%s' "$report"; echo; cat "$work/wrk.txt"; } >"$out"
echo "details: $out"
