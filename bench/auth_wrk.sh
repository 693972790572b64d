#!/usr/bin/env bash
# Heartbeats with access control on, against the same without it: two services side by side in
# the same run, each holding 10 000 modules (beating every hour), with the log file on and the
# records shipped to a broker that this script starts. The second service asks for a bearer
# token, whose rule (write on the prefix "module-") every heartbeat is checked against: one
# SHA-256 of the token, one probe of the token table, one rule.
#   PUT /api/module/v1/discovery/<name>, a registered name at random     target: 90% of auth off
# Beside the requests per second, the services' processor time per request (user + system, from
# /proc) during the runs: the figure that a busy shared machine disturbs least.
#
# Usage: bench/auth_wrk.sh [seconds per run, default 5] [connections, default 64] [rounds, default 5]
# Each round measures auth off, then auth on; the median of the rounds' ratios is reported.
# Builds a Release binary in build-release/ when there is none. Listens on loopback only.
# Results also go to bench/results/auth_wrk-<time>.txt.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/bench/setup"
modules=10000
scripts="$root/bench/wrk"

source "$root/bench/lib/load.sh"
load_arguments "${1:-5}" "${2:-64}" "${3:-5}"
require_tools wrk curl python3 sha256sum base64
release_binary
make_work_dir

token=$(head -c 32 /dev/urandom | base64)
digest=$(printf %s "$token" | sha256sum | cut -d' ' -f1)
printf '{"tokens": [{"id": 1, "name": "bench", "sha256": "%s", "rules": [%s, %s]}]}\n' "$digest" \
  '{"name": "discovery", "access": "read"}' '{"prefix": "module-", "access": "write"}' \
  >"$work/tokens.json"

start_discovery "$binary"
off_port=$service_port off_pid=$service_pid
start_discovery "$binary" KELVAROSTA_DISCOVERY_AUTH_ENABLED=true \
  KELVAROSTA_DISCOVERY_AUTH_TOKENS_FILE="$work/tokens.json"
on_port=$service_port on_pid=$service_pid

# The modules module-1 ... module-10000, on one kept-alive connection of one curl per service.
seed() {
  local port=$1 header=$2
  awk -v count="$modules" -v api="http://127.0.0.1:$port" -v header="$header" 'BEGIN {
    for (n = 1; n <= count; n++) {
      if (n > 1) print "next"
      print "url = " api "/api/module/v1/discovery"
      print "header = \"Content-Type: application/json\""
      if (header != "") print "header = \"" header "\""
      print "output = /dev/null"
      printf "data-binary = {\"name\":\"module-%d\",\"display_name\":\"m\",\"type\":\"core\",", n
      print "\"version\":\"1.0.0\",\"back_url\":\"http://127.0.0.1:9\",\"heartbeat_interval\":3600}"
    }
  }' >"$work/seed-$port.curl"
  curl -fsS -K "$work/seed-$port.curl"
}
seed "$off_port" ""
seed "$on_port" "Authorization: Bearer $token"
total() {
  curl -fsS -H "Authorization: Bearer $token" "http://127.0.0.1:$1/api/v1/discovery?limit=1" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["total"])'
}
# Both counts include the service itself, which the token may read like the seeded modules.
line "registry: $(total "$off_port") modules with auth off, $(total "$on_port") with auth on"
line "wrk: 2 threads, $connections connections, ${seconds}s per run, $rounds rounds; $threads CPUs"

# Processor ticks (user + system) of a process so far.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
# Microseconds of processor time per request: us_per_request <ticks before> <ticks after> <req/s>.
us_per_request() {
  awk -v a="$1" -v b="$2" -v rps="$3" -v s="$seconds" -v hz="$hz" \
    'BEGIN { printf "%.1f", (b - a) / hz * 1e6 / (rps * s) }'
}

off_all="" on_all="" ratios="" off_cpu="" on_cpu=""
for _ in $(seq 1 "$rounds"); do
  before=$(ticks "$off_pid")
  off_rps=$(rps "http://127.0.0.1:$off_port" -s "$scripts/heartbeat.lua" -- module "$modules")
  off_cpu+="$(us_per_request "$before" "$(ticks "$off_pid")" "$off_rps")"$'\n'
  before=$(ticks "$on_pid")
  on_rps=$(rps "http://127.0.0.1:$on_port" -s "$scripts/heartbeat.lua" -- module "$modules" "$token")
  on_cpu+="$(us_per_request "$before" "$(ticks "$on_pid")" "$on_rps")"$'\n'
  off_all+="$off_rps"$'\n'
  on_all+="$on_rps"$'\n'
  ratios+="$(percent "$on_rps" "$off_rps")"$'\n'
done
ratio=$(printf '%s' "$ratios" | median)
line "$(printf 'PUT heartbeat  auth off %9.0f req/s  auth on %9.0f req/s  %5.1f%% (target 90%%) %s' \
  "$(printf '%s' "$off_all" | median)" "$(printf '%s' "$on_all" | median)" "$ratio" \
  "$(awk -v r="$ratio" 'BEGIN { print (r >= 90) ? "ok" : "BELOW TARGET" }')")"
line "    ratios per round: $(printf '%s' "$ratios" | tr '\n' ' ')"
line "    processor time per request (us), auth off: $(printf '%s' "$off_cpu" | tr '\n' ' ')(median $(printf '%s' "$off_cpu" | median))"
line "    processor time per request (us), auth on:  $(printf '%s' "$on_cpu" | tr '\n' ' ')(median $(printf '%s' "$on_cpu" | median))"
line "refusals with auth on: $(grep -c 'access refused' "$work/discovery-$on_port.log" || true)"
report_wrk_errors
save_report auth_wrk
