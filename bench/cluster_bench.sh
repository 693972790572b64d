#!/usr/bin/env bash
# Cluster mode under load: a three-member etcd cluster (etcd's default 100 ms heartbeat and 1 s
# election), two discovery instances A and B on it and a broker, all on this machine's loopback,
# driven by bench/cluster_load.cc. In one run:
#   1. MODULES modules (default 10 000) registered over A and B, each beating every 5 s from its
#      registration on (2 000 beats/s), measured for BEAT_SECONDS (default 30) after the last
#      registration: beats/s, latency, modules listed "UNKNOWN" (at most during, and at the end);
#      then, once they have all missed and the misses are written, the beats at saturation (of
#      2 000 other modules that beat hourly) and etcd's keep-alive rate through the same client
#      code with the same concurrency (CONNECTIONS, default 64), a request per keep-alive and
#      batched as the instances batch beats, in ROUNDS alternating rounds, with the processor
#      seconds of etcd and of the instances, and the ratios
#   3. a third instance's start with the modules in etcd, to its "HTTP server listening on" line
#   4. list and lookup with wrk on A and on an instance of the memory backend holding the same
#      modules, alternating, as a ratio
#   2. a registration on A until B lists it (filtered by type: a list never probes a module);
#      after 4, so that both backends hold the same records there
#   5. SIGKILL of A while registrations go to it (they then go to B), and of etcd's leader: the
#      time to the next answered registration
# The back URLs are a local nginx answering 200 to every path.
#   bench/cluster_bench.sh [build dir, default build-bench: its src/discovery and bench/cluster_load]
# Environment: MODULES, BEAT_SECONDS, CONNECTIONS, ROUNDS, WRK_SECONDS (each wrk run).
# Results also go to bench/results/cluster_bench-<time>.txt.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/bench/setup"
source "$root/bench/lib/load.sh"
build=${1:-build-bench}
[[ $build = /* ]] || build="$root/$build"
binary="$build/src/discovery"
load="$build/bench/cluster_load"
modules=${MODULES:-10000}
paced_seconds=${BEAT_SECONDS:-30}
concurrency=${CONNECTIONS:-64}
rounds=${ROUNDS:-3}
seconds=${WRK_SECONDS:-5}
connections=64
interval=5
require_tools wrk nginx curl python3 /usr/bin/etcd
for file in "$binary" "$load"; do
  [[ -x $file ]] || {
    echo "$(basename "$0"): $file is missing (ninja -C $build discovery cluster_load)" >&2
    exit 1
  }
done
make_work_dir

line "load average at start: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs"

# --- etcd: three members on free loopback ports, data in the work folder ---------------------
members=3
client_ports=() peer_ports=() etcd_pids=()
for i in $(seq 0 $((members - 1))); do
  client_ports+=("$(free_port)")
  peer_ports+=("$(free_port)")
done
initial=""
for i in $(seq 0 $((members - 1))); do
  initial+="${initial:+,}m$i=http://127.0.0.1:${peer_ports[i]}"
done
start_member() {
  local i=$1
  /usr/bin/etcd --name "m$i" --data-dir "$work/etcd-$i" \
    --listen-client-urls "http://127.0.0.1:${client_ports[i]}" \
    --advertise-client-urls "http://127.0.0.1:${client_ports[i]}" \
    --listen-peer-urls "http://127.0.0.1:${peer_ports[i]}" \
    --initial-advertise-peer-urls "http://127.0.0.1:${peer_ports[i]}" \
    --initial-cluster "$initial" --initial-cluster-state new --initial-cluster-token bench \
    --log-level warn >"$work/etcd-$i.log" 2>&1 &
  etcd_pids[i]=$!
  pids+=($!)
}
for i in $(seq 0 $((members - 1))); do start_member "$i"; done
endpoints=""
for i in $(seq 0 $((members - 1))); do
  endpoints+="${endpoints:+,}http://127.0.0.1:${client_ports[i]}"
done
member_status() { curl -fs -m 3 -X POST -d '{}' "http://127.0.0.1:${client_ports[$1]}/v3/maintenance/status"; }
# The index of the member that leads, by the members' own status.
etcd_leader() {
  local i status
  for _ in $(seq 1 200); do
    for i in $(seq 0 $((members - 1))); do
      status=$(member_status "$i") || continue
      if python3 -c 'import json, sys; s = json.loads(sys.argv[1]); sys.exit(0 if s.get("leader") and s["leader"] == s["header"]["member_id"] else 1)' "$status"; then
        echo "$i"
        return 0
      fi
    done
    sleep 0.05
  done
  echo "$(basename "$0"): etcd has no leader" >&2
  exit 1
}
leader=$(etcd_leader)
line "etcd: $members members ($endpoints), member $leader leads"

# --- the module server and the instances ------------------------------------------------------
start_fixed_nginx "$work" 1
back_url="http://127.0.0.1:$nginx_port"
cluster_settings=(KELVAROSTA_DISCOVERY_STORE_BACKEND=etcd
  KELVAROSTA_DISCOVERY_STORE_ETCD_ENDPOINTS="$endpoints")
start_discovery "$binary" "${cluster_settings[@]}"
a_port=$service_port a_pid=$service_pid
start_discovery "$binary" "${cluster_settings[@]}"
b_port=$service_port b_pid=$service_pid
a=127.0.0.1:$a_port b=127.0.0.1:$b_port
line "instances: A $a, B $b"

# One line: ratio_row <name> <reference per round> <measured per round> <ratio per round> <target %>;
# the medians of the rounds.
ratio_row() {
  local ratio verdict
  ratio=$(printf '%s' "$4" | median)
  verdict=$(awk -v r="$ratio" -v t="$5" 'BEGIN { print (r >= t) ? "ok" : "BELOW TARGET" }')
  line "$(printf '   %s: %.0f against %.0f req/s, %.1f%% (target %s%%) %s' "$1" \
    "$(printf '%s' "$3" | median)" "$(printf '%s' "$2" | median)" "$ratio" "$5" "$verdict")"
  line "      ratios per round: $(printf '%s' "$4" | tr '\n' ' ')"
}

# User and system seconds of the processes, summed (/proc/<pid>/stat).
processor_seconds() {
  local ticks
  ticks=$(getconf CLK_TCK)
  for pid in "$@"; do awk '{ print $14 + $15 }' "/proc/$pid/stat"; done |
    awk -v t="$ticks" '{ n += $1 } END { printf "%.1f", n / t }'
}

# Prints the value of key in a line of key=value figures.
field() { tr ' ' '\n' <<<"$2" | awk -F= -v k="$1" '$1 == k { print $2 }'; }

# --- 1. heartbeats ----------------------------------------------------------------------------
# The beats at saturation go to modules of their own that beat once an hour: a module that
# misses turns each of its beats into a write, and the saturation rounds are spaced by the
# keep-alive rounds, longer than a 5 s module's lease.
steady=2000
out=$("$load" beat "$a,$b" steady "$steady" 3600 "$back_url" 0 "$concurrency")
line "$steady modules beating hourly registered over A and B: $out"
line ""
line "1. heartbeats: $modules modules over A and B, every ${interval}s, $concurrency connections"
out=$("$load" beat "$a,$b" module "$modules" "$interval" "$back_url" "$paced_seconds" "$concurrency")
line "   paced (${paced_seconds}s after the last registration): $out"

# The modules stop beating: wait until every instance lists them "UNKNOWN" and the elected
# instance has written the misses (etcd's revision stands still for a second).
unknown_on() { curl -fs "http://$1/api/v1/discovery?status=UNKNOWN&limit=1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["total"])'; }
# etcd's revision as the first member that answers tells it.
etcd_revision() {
  local i
  for i in $(seq 0 $((members - 1))); do
    member_status "$i" | python3 -c 'import json, sys; print(json.load(sys.stdin)["header"]["revision"])' 2>/dev/null && return 0
  done
  echo none
}
settled() {
  local before
  for _ in $(seq 1 120); do
    before=$(etcd_revision)
    sleep 1
    (($(unknown_on "$a") == modules && $(unknown_on "$b") == modules)) &&
      [[ $(etcd_revision) == "$before" ]] && return 0
  done
  echo "$(basename "$0"): the misses were not all written within 120 s" >&2
  exit 1
}
settle_began=$SECONDS
settled
line "   beats stopped: all $modules modules UNKNOWN on A and B, the misses written, after $((SECONDS - settle_began)) s"
sat_all="" ka_all="" ratios="" kb_all="" batched_ratios=""
for _ in $(seq 1 "$rounds"); do
  etcd_before=$(processor_seconds "${etcd_pids[@]}")
  service_before=$(processor_seconds "$a_pid" "$b_pid")
  sat=$("$load" saturate "$a,$b" steady "$steady" 10 "$concurrency")
  etcd_mid=$(processor_seconds "${etcd_pids[@]}")
  service_mid=$(processor_seconds "$a_pid" "$b_pid")
  ka=$("$load" keepalive "$endpoints" 10 "$concurrency")
  etcd_after=$(processor_seconds "${etcd_pids[@]}")
  kb=$("$load" keepalive_batched "$endpoints" 10 "$concurrency")
  line "   saturation: $sat etcd_cpu_s=$(awk -v a="$etcd_before" -v b="$etcd_mid" 'BEGIN { print b - a }') instances_cpu_s=$(awk -v a="$service_before" -v b="$service_mid" 'BEGIN { print b - a }')"
  line "   etcd keep-alive, a request each: $ka etcd_cpu_s=$(awk -v a="$etcd_mid" -v b="$etcd_after" 'BEGIN { print b - a }')"
  line "   etcd keep-alive, batched: $kb etcd_cpu_s=$(awk -v a="$etcd_after" -v b="$(processor_seconds "${etcd_pids[@]}")" 'BEGIN { print b - a }')"
  sat_rps=$(field beats_per_s "$sat")
  ka_rps=$(field keepalives_per_s "$ka")
  kb_rps=$(field keepalives_per_s "$kb")
  sat_all+="$sat_rps"$'\n'
  ka_all+="$ka_rps"$'\n'
  kb_all+="$kb_rps"$'\n'
  ratios+="$(percent "$sat_rps" "$ka_rps")"$'\n'
  batched_ratios+="$(percent "$sat_rps" "$kb_rps")"$'\n'
done
ratio_row "heartbeats at saturation / etcd keep-alives, a request each" "$ka_all" "$sat_all" "$ratios" 80
ratio_row "heartbeats at saturation / etcd keep-alives, batched as the instances do" "$kb_all" "$sat_all" "$batched_ratios" 80

# --- 3. cold start ----------------------------------------------------------------------------
line ""
total_in_etcd() { curl -fs "http://$a/api/v1/discovery?limit=1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["total"])'; }
starts=""
for _ in 1 2 3; do
  start_discovery "$binary" "${cluster_settings[@]}"
  began=$(<"$work/discovery-$service_port.started")
  listening=$(grep -m1 'HTTP server listening on' "$work/discovery-$service_port.log" |
    sed 's/.*Datetime=\([0-9]*\).*/\1/')
  starts+="$((listening - began)) "
  kill -TERM "$service_pid"
  wait "$service_pid" || true
done
line "3. cold start with $(total_in_etcd) records in etcd, process start to listening (ms): $starts"

# --- 4. reads: cluster against memory ---------------------------------------------------------
line ""
start_discovery "$binary"
m=127.0.0.1:$service_port m_pid=$service_pid
"$load" beat "$m" module "$modules" "$interval" "$back_url" 0 8 >/dev/null
"$load" beat "$m" steady "$steady" 3600 "$back_url" 0 8 >/dev/null
# Both hold the modules, none beating any more: wait until both list every one "UNKNOWN".
# The lookups ask for a module of their own that stays "UP" (a lookup that finds a module
# "UNKNOWN" and healthy writes it "UP").
for host in "$a" "$m"; do
  curl -fsS -o /dev/null -H 'Content-Type: application/json' "http://$host/api/module/v1/discovery" \
    --data-binary '{"name":"healthy","display_name":"healthy","type":"core","version":"1.0.0","back_url":"'"$back_url"'","heartbeat_interval":3600}'
done
for _ in $(seq 1 300); do
  (($(unknown_on "$a") >= modules && $(unknown_on "$m") >= modules)) && break
  sleep 0.1
done
sleep 2
line "4. reads, A (etcd) against M (memory), $(unknown_on "$a") and $(unknown_on "$m") modules UNKNOWN; wrk $connections connections, ${seconds}s, $rounds rounds"
compare() {
  local name=$1 path=$2 target=$3 m_all="" a_all="" ratios="" m_rps a_rps
  for _ in $(seq 1 "$rounds"); do
    m_rps=$(rps "http://$m$path")
    a_rps=$(rps "http://$a$path")
    m_all+="$m_rps"$'\n'
    a_all+="$a_rps"$'\n'
    ratios+="$(percent "$a_rps" "$m_rps")"$'\n'
  done
  ratio_row "$name, A against M" "$m_all" "$a_all" "$ratios" "$target"
}
compare "GET list, 30 by name" "/api/v1/discovery?limit=30&order_by=name&order_direction=ASC" 90
compare "GET lookup" "/api/v1/discovery/healthy" 90
kill -TERM "$m_pid"
wait "$m_pid" || true

# --- 2. visibility ----------------------------------------------------------------------------
line ""
line "2. registered on A, listed by B: $("$load" visible "$a" "$b" 300 "$back_url")"

# --- 5. failover ------------------------------------------------------------------------------
line ""
line "5. SIGKILL of A, registrations then to B: $("$load" failover "$a" "$b" "$a_pid" 2 "$back_url")"
{ wait "$a_pid"; } 2>/dev/null || true
leader=$(etcd_leader)
line "   SIGKILL of etcd member $leader (the leader), registrations to B: $("$load" failover "$b" "$b" "${etcd_pids[leader]}" 2 "$back_url")"
{ wait "${etcd_pids[leader]}"; } 2>/dev/null || true
line "   etcd leader afterwards: member $(etcd_leader)"

line ""
line "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
report_wrk_errors
touch "$work/wrk.txt"
save_report cluster_bench
