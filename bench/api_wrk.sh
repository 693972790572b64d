#!/usr/bin/env bash
# Load test of the discovery API with wrk, side by side with nginx answering a fixed response on
# the same machine in the same run, reported as a ratio of requests per second. The registry
# holds 10 000 modules (beating every hour, so none expires); the log file is on, standard output
# goes to /dev/null and the records are shipped to a broker that this script starts.
#   PUT /api/module/v1/discovery/<name>, a registered name at random      target: 50% of nginx
#   the same while 50 lookups of a module that never answers its health check wait for their
#   probe's time-out                                       target: 90% of the heartbeats alone
#   GET /api/v1/discovery?limit=30&order_by=name&order_direction=ASC      target: 20%
#   GET /api/v1/discovery/<name> of a module whose health check nginx answers  target: 25%
#   POST /api/module/v1/discovery, each request a name never registered    target: 40%
# nginx gets the same requests (wrk scripts in bench/wrk/) and answers each with its fixed body.
#
# Usage: bench/api_wrk.sh [seconds per run, default 5] [connections, default 64] [rounds, default 3]
# Each round measures nginx, then the service; the heartbeats under hanging lookups are measured
# in the same round as the heartbeats alone and compared with them. The median of the rounds'
# ratios is reported. Builds a Release binary in build-release/ when there is none. Listens on
# loopback only. Results also go to bench/results/api_wrk-<time>.txt.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/bench/setup"
modules=10000
hanging=50
scripts="$root/bench/wrk"

source "$root/bench/lib/load.sh"
load_arguments "$@"
require_tools wrk nginx curl python3
release_binary
make_work_dir

# nginx with as many workers as the service has threads; it also answers the health checks of
# the healthy module.
start_fixed_nginx "$work" "$threads"
start_discovery "$binary"
api="http://127.0.0.1:$service_port"
nginx="http://127.0.0.1:$nginx_port"

module_json() {
  printf '{"name":"%s","display_name":"%s","type":"core","version":"1.0.0","back_url":"%s","heartbeat_interval":3600}' \
    "$1" "$1" "$2"
}

register() {
  curl -fsS -o /dev/null -H 'Content-Type: application/json' --data-binary "$(module_json "$1" "$2")" \
    "$api/api/module/v1/discovery"
}

registered_total() {
  curl -fsS "$api/api/v1/discovery?limit=1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["total"])'
}

# The modules module-1 ... module-10000, on one kept-alive connection of one curl; a body without
# blanks needs no quotes in curl's configuration.
awk -v count="$modules" -v api="$api" -v body="$(module_json @name@ "$nginx")" 'BEGIN {
  for (n = 1; n <= count; n++) {
    if (n > 1) print "next"
    data = body
    gsub(/@name@/, "module-" n, data)
    print "url = " api "/api/module/v1/discovery"
    print "header = \"Content-Type: application/json\""
    print "output = /dev/null"
    print "data-binary = " data
  }
}' >"$work/seed.curl"
# The service has registered itself.
before=$(registered_total)
started=$(date +%s.%N)
curl -sS -K "$work/seed.curl"
seeded=$(($(registered_total) - before))
if [[ $seeded != "$modules" ]]; then
  echo "$(basename "$0"): seeding added $seeded modules to the registry, not $modules" >&2
  exit 1
fi
seed_seconds=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')

register healthy "$nginx"
start_silent_listener
register silent "http://127.0.0.1:$silent_port"

line "wrk: 2 threads, $connections connections, ${seconds}s per run, $rounds rounds; $threads CPUs; nginx $threads workers"
line "registry: $seeded modules seeded in ${seed_seconds}s, plus 'healthy' (nginx answers its health check), 'silent' (never answers) and the service itself"

# Heartbeats alone and under hanging lookups, in the same round. The lookups come from a second
# wrk whose time-out outlasts the service's probe; the run starts once the silent module holds
# all their probes.
heartbeat=(-s "$scripts/heartbeat.lua" -- module "$modules")
nginx_all="" alone_all="" hanging_all="" alone_ratios="" hanging_ratios="" drop_ratios="" held=""
for _ in $(seq 1 "$rounds"); do
  nginx_rps=$(rps "$nginx" "${heartbeat[@]}")
  alone_rps=$(rps "$api" "${heartbeat[@]}")
  wrk -t1 -c"$hanging" -d$((seconds + 20))s --timeout 30s "$api/api/v1/discovery/silent" \
    >"$work/hanging-wrk.txt" 2>&1 &
  lookups=$!
  pids+=("$lookups")
  wait_silent_held "$hanging"
  held+="$(silent_held)/"
  hanging_rps=$(rps "$api" "${heartbeat[@]}")
  held+="$(silent_held) "
  kill "$lookups"
  wait "$lookups" 2>/dev/null || true
  nginx_all+="$nginx_rps"$'\n'
  alone_all+="$alone_rps"$'\n'
  hanging_all+="$hanging_rps"$'\n'
  alone_ratios+="$(percent "$alone_rps" "$nginx_rps")"$'\n'
  hanging_ratios+="$(percent "$hanging_rps" "$nginx_rps")"$'\n'
  drop_ratios+="$(percent "$hanging_rps" "$alone_rps")"$'\n'
done
row "PUT heartbeat" "$nginx_all" "$alone_all" "$alone_ratios" 50
row "PUT heartbeat, $hanging hanging" "$nginx_all" "$hanging_all" "$drop_ratios" 90 \
  "target 90% of the heartbeats alone"
line "    to nginx per round: $(printf '%s' "$hanging_ratios" | tr '\n' ' ')"
line "    probes held by the silent module at the start/end of each run: $held"

check "GET list, 30 by name" "/api/v1/discovery?limit=30&order_by=name&order_direction=ASC" 20
check "GET lookup, healthy" /api/v1/discovery/healthy 25
# Last, as every run adds modules to the registry.
check "POST register, new names" / 40 -s "$scripts/register.lua" -- new "$nginx"
line "registry after the registrations: $(registered_total) modules"

# The file rotates at 100 MiB: count the rotated files' lines too.
line "request-log lines written: $(cat "$work"/discovery*.log | grep -c 'incoming request' || true)"
stop_discovery
line "records dropped by the shipping queue: $dropped"
report_wrk_errors
save_report api_wrk
