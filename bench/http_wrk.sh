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
"$root/bench/setup"

source "$root/bench/lib/load.sh"
load_arguments "$@"
require_tools wrk nginx curl
release_binary
make_work_dir

# nginx with as many workers as the service has threads.
start_fixed_nginx "$work" "$threads"

start_discovery "$binary"

line "wrk: 2 threads, $connections connections, ${seconds}s per run, $rounds rounds; $threads CPUs; nginx $threads workers"
check "GET /api/health-check" /api/health-check 70
check "GET /api/module/v1/config" /api/module/v1/config 45
# The file rotates at 100 MiB: count the rotated files' lines too.
line "request-log lines written: $(cat "$work"/discovery*.log | grep -c 'incoming request' || true)"
stop_discovery
line "records dropped by the shipping queue: $dropped"
report_wrk_errors
save_report http_wrk
