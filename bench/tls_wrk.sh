#!/usr/bin/env bash
# Heartbeats over HTTPS with wrk, side by side with nginx answering a fixed response over HTTPS
# with the same certificate (a P-256 key of a throwaway authority) on the same machine in the same
# run, reported as a ratio of requests per second. wrk keeps its connections alive, so the figure
# is the cost of the encrypted records, not of handshakes. The registry holds 10 000 modules
# (beating every hour, so none expires); the log file is on, standard output goes to /dev/null and
# the records are shipped to a broker that this script starts.
#   PUT /api/module/v1/discovery/<name>, a registered name at random      target: 50% of nginx
#
# Usage: bench/tls_wrk.sh [seconds per run, default 5] [connections, default 64] [rounds, default 3]
# Each round measures nginx, then the service; the median of the rounds' ratios is reported.
# Builds a Release binary in build-release/ when there is none. Listens on loopback only.
# Results also go to bench/results/tls_wrk-<time>.txt.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/bench/setup"
modules=10000

source "$root/bench/lib/load.sh"
load_arguments "$@"
require_tools wrk nginx curl openssl
release_binary
make_work_dir
make_tls_pair

start_fixed_nginx "$work" "$threads"
start_discovery "$binary"
api="https://127.0.0.1:$service_port"

# The modules module-1 ... module-10000, on one kept-alive connection of one curl.
awk -v count="$modules" -v api="$api" 'BEGIN {
  for (n = 1; n <= count; n++) {
    if (n > 1) print "next"
    print "url = " api "/api/module/v1/discovery"
    print "header = \"Content-Type: application/json\""
    print "output = /dev/null"
    printf "data-binary = {\"name\":\"module-%d\",\"type\":\"core\",\"version\":\"1.0.0\",", n
    print "\"back_url\":\"http://127.0.0.1:9\",\"heartbeat_interval\":3600}"
  }
}' >"$work/seed.curl"
curl -fsS -K "$work/seed.curl"

line "wrk: 2 threads, $connections connections, ${seconds}s per run, $rounds rounds; $threads CPUs; nginx $threads workers; both over TLS with one P-256 certificate"
check "PUT heartbeat over TLS" / 50 -s "$root/bench/wrk/heartbeat.lua" -- module "$modules"
stop_discovery
line "records dropped by the shipping queue: $dropped"
report_wrk_errors
save_report tls_wrk
