#!/usr/bin/env bash
# What one hostile module or a handful of hostile connections cost the service: each scenario
# runs against a fresh instance and reports the peak of its descriptors (/proc/<pid>/fd, sampled
# every 20 ms), its peak resident memory (VmHWM) and its resident memory at the end (VmRSS), the
# processor seconds it used (utime + stime) and a figure of the scenario's own.
#    1  a module whose health check and statistics answer 302 to the service's own lookup of it
#   2a  a module whose health check answers a huge body (one lookup)
#   2b  a module whose statistics answer is a huge run of "[" (statistics passes)
#   3a  silent connections up to the default connection bound; a health check and a heartbeat
#   3b  the same with http.max_connections 200 and 250 silent connections
#    4  connections that each send a registration body one byte short of the body bound
#    5  slow readers (tiny receive buffer, reading nothing) of the largest list answer
#    6  broker stopped; registrations whose JSON error repeats a 3 MB string of the body
#    7  a q filter of a few kilobytes that expands to a third of a million values
#    8  a heartbeat interval of 1e400, and an unknown key of 1e400
#    9  register then deregister many modules; resident memory then and a minute later
#       (run with registry.down_retention 30)
#   10  a back URL with a password: does it show in the log, an error answer, /metrics?
#   11  a health check that redirects to another loopback address: does the lookup tell
#       whether the port there is open? (run with remote.allowed_networks 127.0.0.1/32)
# (a binary that does not know a setting ignores its variable), and the heartbeat throughput with
# wrk (bench/wrk/heartbeat.lua, 10 000 modules registered), side by side with a fixed-response
# nginx in the same run, as bench/api_wrk.sh measures it.
#
# Usage: bench/hostile_probe.sh [--only 1,2a,...] [--no-wrk | --wrk-only] [binary]
# The binary defaults to the Release build that bench/lib/load.sh makes in build-release/.
# The scale of each scenario is an environment variable (defaults in brackets):
#   LOOP_SECONDS [5]                 1: seconds watched after the lookup
#   CHECK_BODY_MB [256]              2a: health-check body; METRICS_BODY_MB [4] 2b: run of "["
#   SILENT [10000]                   3a; SILENT_SMALL [250], SMALL_MAX_CONNECTIONS [200] 3b
#   BODY_CONNECTIONS [200]           4: connections, each 4 MiB - 1 byte of body
#   SLOW_READERS [8], LIST_MODULES [250], FIELD_KB [100]   5: 4 fields of FIELD_KB per module
#   OUTAGE_REQUESTS [300], ECHO_MB [3]                     6
#   FILTER_VALUES [350000], FILTER_MODULES [10000]         7
#   CHURN_MODULES [200000], CHURN_WAIT [60]                9
#   PROBE_TIMEOUT [10]               seconds a timed health check or heartbeat may take
#   WRK_SECONDS [5], WRK_CONNECTIONS [64], WRK_ROUNDS [3]  heartbeat throughput
# Listens and connects on loopback only (127.0.0.1, and 127.0.0.2 in scenario 11); every process
# it starts, the broker included, is stopped at the end. Results also go to
# bench/results/hostile_probe-<time>.txt.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/bench/setup"
helper="$root/bench/lib/hostile.py"
only="" run_scenarios=1 run_wrk=1 binary=""
while (($#)); do
  case $1 in
    --only) only=",$2,"; shift 2 ;;
    --no-wrk) run_wrk=0; shift ;;
    --wrk-only) run_scenarios=0; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) binary=$1; shift ;;
  esac
done

LOOP_SECONDS=${LOOP_SECONDS:-5}
CHECK_BODY_MB=${CHECK_BODY_MB:-256}
METRICS_BODY_MB=${METRICS_BODY_MB:-4}
SILENT=${SILENT:-10000}
SILENT_SMALL=${SILENT_SMALL:-250}
SMALL_MAX_CONNECTIONS=${SMALL_MAX_CONNECTIONS:-200}
BODY_CONNECTIONS=${BODY_CONNECTIONS:-200}
SLOW_READERS=${SLOW_READERS:-8}
LIST_MODULES=${LIST_MODULES:-250}
FIELD_KB=${FIELD_KB:-100}
OUTAGE_REQUESTS=${OUTAGE_REQUESTS:-300}
ECHO_MB=${ECHO_MB:-3}
FILTER_VALUES=${FILTER_VALUES:-350000}
FILTER_MODULES=${FILTER_MODULES:-10000}
CHURN_MODULES=${CHURN_MODULES:-200000}
CHURN_WAIT=${CHURN_WAIT:-60}
PROBE_TIMEOUT=${PROBE_TIMEOUT:-10}

source "$root/bench/lib/load.sh"
load_arguments "${WRK_SECONDS:-5}" "${WRK_CONNECTIONS:-64}" "${WRK_ROUNDS:-3}"
require_tools curl python3 node wrk nginx
if [[ -z $binary ]]; then
  release_binary
fi
binary=$(realpath "$binary")
make_work_dir
source "$root/scripts/local-broker"
trap 'cleanup_work_dir; local_broker_stop' EXIT
lz_string="$root/third_party_assets/node_modules/lz-string"
[[ -d $lz_string ]] || { echo "$(basename "$0"): $lz_string is missing (scripts/setup installs it)" >&2; exit 1; }
ticks=$(getconf CLK_TCK)
# The interpreter itself: a version manager's shim can take seconds to start each helper.
python=$(python3 -c 'import sys; print(sys.executable)')
free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_broker() {
  local_broker_start guest "$(free_port)" 2>"$work/broker.stderr" || {
    cat "$work/broker.stderr" >&2
    exit 1
  }
}

# Starts a fresh service for scenario $scenario, with the extra settings given as VAR=value, and
# the descriptor watcher. Sets service_port, service_pid, api, log_file.
start_service() {
  service_port=$(free_port)
  api="http://127.0.0.1:$service_port"
  log_file="$work/s$scenario.log"
  scenario_pids=()
  env KELVAROSTA_DISCOVERY_HTTP_PORT="$service_port" \
    KELVAROSTA_DISCOVERY_LOG_PATH="$log_file" \
    KELVAROSTA_DISCOVERY_MODULE_BACK_URL="$api" \
    KELVAROSTA_DISCOVERY_RABBIT_MQ_HOST=127.0.0.1 \
    KELVAROSTA_DISCOVERY_RABBIT_MQ_PORT="$LOCAL_BROKER_PORT" \
    KELVAROSTA_DISCOVERY_RABBIT_MQ_USER=guest \
    KELVAROSTA_DISCOVERY_RABBIT_MQ_PASSWORD="$LOCAL_BROKER_PASSWORD" \
    "$@" "$binary" run >/dev/null 2>"$work/s$scenario.stderr" &
  service_pid=$!
  pids+=("$service_pid")
  wait_ready "$api/api/health-check"
  : >"$work/s$scenario.fds"
  "$python" "$helper" watch "$service_pid" "$work/s$scenario.fds" &
  background $!
  wait_file "$work/s$scenario.fds" 10 || true
}

# A process that ends with the scenario.
background() {
  scenario_pids+=("$1")
  pids+=("$1")
}

# True while the process runs (an ended child stays a zombie until it is waited for).
running() { awk '/^State:/ { found = 1; exit ($2 == "Z") } END { exit !found }' "/proc/$1/status" 2>/dev/null; }
alive() { running "$service_pid"; }

rss_mb() { alive && awk '/^VmRSS:/ { printf "%.0f", $2 / 1024 }' "/proc/$service_pid/status" || echo "-"; }

# Stops the processes, with SIGKILL for those still there after 5 s.
stop_pids() {
  local pid left
  (($#)) || return 0  # a bare wait would wait for the broker too
  kill "$@" 2>/dev/null || true
  for _ in $(seq 1 50); do
    left=0
    for pid in "$@"; do running "$pid" && left=1; done
    ((left)) || break
    sleep 0.1
  done
  kill -KILL "$@" 2>/dev/null || true
  wait "$@" 2>/dev/null || true
}

# Ends the scenario: reads the figures, stops the service and the scenario's processes, prints
# the row of the table with the figure given.
finish() {
  local name=$1 figure=$2 fds hwm rss cpu
  fds=$(cat "$work/s$scenario.fds" 2>/dev/null || true)
  if alive; then
    hwm=$(awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "/proc/$service_pid/status")
    rss=$(rss_mb)
    cpu=$(awk -v t="$ticks" '{ sub(/^.*\) /, ""); printf "%.1f", ($12 + $13) / t }' "/proc/$service_pid/stat")
  else
    hwm="-" rss="-" cpu="-"
    figure+="; the service ENDED ($(tail -n 1 "$work/s$scenario.stderr" 2>/dev/null | cut -c1-120))"
  fi
  kill -KILL "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  stop_pids "${scenario_pids[@]}"
  line "$(printf '%-4s %-44s %6s %7s %7s %7s  %s' "$scenario" "$name" "${fds:--}" "$hwm" "$rss" "$cpu" "$figure")"
}

selected() { [[ -z $only || $only == *",$1,"* ]]; }

module_json() {  # name back_url [extra JSON members]
  printf '{"name":"%s","display_name":"%s","type":"core","version":"1.0.0","back_url":"%s","heartbeat_interval":3600%s}' \
    "$1" "$1" "$2" "${3:-}"
}

# Prints the status code of a registration.
register() {
  curl -sS -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    --data-binary "$(module_json "$@")" "$api/api/module/v1/discovery" || true
}

# A hostile module on a free port of host $1 (the rest: options of hostile.py module); sets
# module_port and module_hits (its file of requests per path).
start_module() {
  local host=$1
  shift
  module_port=$(free_port)
  module_hits="$work/module-$module_port.hits"
  "$python" "$helper" module "$host" "$module_port" "$module_hits" "$@" 2>>"$work/helpers.stderr" &
  background $!
  for _ in $(seq 1 500); do
    [[ -s $module_hits ]] && return 0
    sleep 0.02
  done
  echo "$(basename "$0"): the hostile module on $host:$module_port did not start" >&2
  exit 1
}

hits() {  # hits-file path
  grep -o "\"$2\": [0-9]*" "$1" | awk '{ n = $2 } END { print n + 0 }'
}

# "<code> in <seconds>s", or "no answer in <seconds>s", from curl's "<code> <seconds>".
timing() { awk '{ if ($1 == "000") printf "no answer in %.1fs", $2; else printf "%s in %.3fs", $1, $2 }' "$@"; }

# The timing of one request: timed <method> <url> [curl options...].
timed() {
  local method=$1 url=$2
  shift 2
  curl -s -o /dev/null -X "$method" -w '%{http_code} %{time_total}' --max-time "$PROBE_TIMEOUT" "$@" "$url" |
    timing || true
}

# Waits (at most $2 seconds) until the file holds something.
wait_file() {
  for _ in $(seq 1 $(($2 * 10))); do
    [[ -s $1 ]] && return 0
    sleep 0.1
  done
  return 1
}

log_lines() {  # lines of the service's log files that hold the text
  cat "$work"/s"$scenario"*.log 2>/dev/null | grep -cF -- "$1" || true
}

scenario_1() {
  start_service
  start_module 127.0.0.1 --check "redirect:$api/api/v1/discovery/loop" \
    --metrics "redirect:$api/api/v1/discovery/loop"
  register loop "http://127.0.0.1:$module_port" >/dev/null
  curl -s -o "$work/s1.answer" -w '%{http_code} %{time_total}' --max-time "$LOOP_SECONDS" \
    "$api/api/v1/discovery/loop" >"$work/s1.code" 2>/dev/null &
  local lookup=$!
  sleep "$LOOP_SECONDS"
  wait "$lookup" 2>/dev/null || true
  local checks served health
  checks=$(hits "$module_hits" /api/health-check)
  health=$(timed GET "$api/api/health-check")
  served=$(log_lines 'Path=/api/v1/discovery/loop')
  finish "302 to the service's own lookup" \
    "lookup: $(timing "$work/s1.code"); in ${LOOP_SECONDS}s: module probed $checks times, $served lookups logged; health check after: $health"
}

# A fresh service that knows one hostile module by the name, and its resident memory then in
# before: service_with_module <name> [options of hostile.py module...]
service_with_module() {
  local name=$1
  shift
  start_service
  start_module 127.0.0.1 "$@"
  register "$name" "http://127.0.0.1:$module_port" >/dev/null
  before=$(rss_mb)
}

scenario_2a() {
  local before lookup
  service_with_module huge --check "stream:$((CHECK_BODY_MB << 20)):x"
  lookup=$(timed GET "$api/api/v1/discovery/huge")
  finish "health check of ${CHECK_BODY_MB} MiB, one lookup" "RSS before ${before} MB; lookup: $lookup"
}

scenario_2b() {
  local before passes
  service_with_module nested --metrics "stream:$((METRICS_BODY_MB << 20)):["
  # The first pass runs 5 s after the start, the next 5 s later; a second to read each answer.
  for _ in $(seq 1 150); do
    (($(hits "$module_hits" /api/v1/metrics) >= 2)) && break
    sleep 0.1
  done
  sleep 1
  passes=$(hits "$module_hits" /api/v1/metrics)
  finish "statistics of ${METRICS_BODY_MB} MiB of [" \
    "RSS before ${before} MB; $passes statistics queries; health check after: $(timed GET "$api/api/health-check")"
}

silent_scenario() {  # count
  register beating "http://127.0.0.1:1" >/dev/null
  "$python" "$helper" silent 127.0.0.1 "$service_port" "$1" "$work/s$scenario.silent" &
  background $!
  wait_file "$work/s$scenario.silent" 30 || true
  sleep 0.5
  figure="$(cat "$work/s$scenario.silent" 2>/dev/null || echo '?')/$1 silent connected; health check: $(timed GET "$api/api/health-check"); heartbeat: $(timed PUT "$api/api/module/v1/discovery/beating")"
}

scenario_3a() {
  start_service
  silent_scenario "$SILENT"
  finish "$SILENT silent connections" "$figure"
}

scenario_3b() {
  start_service KELVAROSTA_DISCOVERY_HTTP_MAX_CONNECTIONS="$SMALL_MAX_CONNECTIONS"
  silent_scenario "$SILENT_SMALL"
  finish "$SILENT_SMALL silent, max_connections $SMALL_MAX_CONNECTIONS" "$figure"
}

scenario_4() {
  start_service
  local before
  before=$(rss_mb)
  "$python" "$helper" bodies 127.0.0.1 "$service_port" "$BODY_CONNECTIONS" $((4 << 20)) $(((4 << 20) - 1)) \
    "$work/s4.sent" &
  background $!
  wait_file "$work/s4.sent" 90 || true
  sleep 1
  local connected sent
  read -r connected sent <"$work/s4.sent" || true
  finish "$BODY_CONNECTIONS x (4 MiB - 1) registration bodies" \
    "RSS before ${before} MB; $connected connections sent $((${sent:-0} >> 20)) MiB of body; health check: $(timed GET "$api/api/health-check")"
}

scenario_5() {
  start_service
  local registered list_bytes before
  registered=$("$python" "$helper" register 127.0.0.1 "$service_port" big "$LIST_MODULES" $((FIELD_KB << 10)) \
    "http://127.0.0.1:1" 1)
  list_bytes=$(curl -s -o /dev/null -w '%{size_download}' --max-time 60 "$api/api/v1/discovery?limit=250")
  before=$(rss_mb)
  "$python" "$helper" slow 127.0.0.1 "$service_port" "$SLOW_READERS" "/api/v1/discovery?limit=250" 4096 \
    "$work/s5.ready" &
  background $!
  wait_file "$work/s5.ready" 30 || true
  sleep 5
  finish "$SLOW_READERS slow readers of a list" \
    "list answer $((list_bytes >> 20)) MiB ($(cut -d' ' -f1 <<<"$registered") registered); RSS before the readers ${before} MB; health check: $(timed GET "$api/api/health-check")"
}

scenario_6() {
  start_service
  # A JSON string with a control character in it: the parser's message repeats the string read.
  "$python" -c 'import sys; sys.stdout.write("\"" + "x" * (int(sys.argv[1]) << 20) + "\x01\"")' "$ECHO_MB" >"$work/s6.body"
  local_broker_stop
  sleep 1
  local before codes
  before=$(rss_mb)
  for n in $(seq 1 "$OUTAGE_REQUESTS"); do
    ((n == 1)) || echo next
    echo "url = $api/api/module/v1/discovery"
    echo 'header = "Content-Type: application/json"'
    echo "data-binary = @$work/s6.body"
    echo "output = /dev/null"
    echo 'write-out = "%{http_code} %{size_download}\n"'
    echo "max-time = 30"
  done >"$work/s6.curl"
  timeout 300 curl -s -K "$work/s6.curl" >"$work/s6.codes" || true
  codes=$(awk 'NF { n[$1]++; size = $2 } END { for (c in n) printf "%s x%d ", c, n[c]; printf "(answer %d KiB)", size / 1024 }' "$work/s6.codes")
  sleep 1
  finish "$OUTAGE_REQUESTS x ${ECHO_MB} MB echoed, broker down" "RSS before ${before} MB; answers: $codes"
  start_broker
}

scenario_7() {
  start_service
  local seeded q list beats=""
  seeded=$("$python" "$helper" register 127.0.0.1 "$service_port" module "$FILTER_MODULES" 0 "http://127.0.0.1:1" 2)
  q=$(node -e '
    const lz = require(process.argv[1]);
    const text = "name_eq=" + Array(Number(process.argv[2])).fill("a").join(",");
    process.stdout.write(lz.compressToEncodedURIComponent(text).replace(/\+/g, "%2B"));' \
    "$lz_string" "$FILTER_VALUES")
  curl -s -o /dev/null -w '%{http_code} %{time_total}' --max-time 120 \
    "$api/api/v1/discovery?limit=30&q=$q" >"$work/s7.list" &
  local lister=$!
  sleep 0.3
  for _ in 1 2 3 4; do beats+="$(timed PUT "$api/api/module/v1/discovery/module-1"), "; done
  wait "$lister" || true
  list=$(timing "$work/s7.list")
  finish "q of ${#q} chars, $FILTER_VALUES values" \
    "list over $FILTER_MODULES modules ($(cut -d' ' -f1 <<<"$seeded") registered): $list; heartbeats during it: ${beats%, }"
}

scenario_8() {
  start_service
  local interval unknown
  interval=$(curl -s -o "$work/s8.a" -w '%{http_code}' -H 'Content-Type: application/json' \
    --data-binary '{"name":"huge-interval","back_url":"http://127.0.0.1:1","heartbeat_interval":1e400}' \
    "$api/api/module/v1/discovery" || true)
  unknown=$(curl -s -o "$work/s8.b" -w '%{http_code}' -H 'Content-Type: application/json' \
    --data-binary "$(module_json huge-unknown "http://127.0.0.1:1" ',"unknown":1e400')" \
    "$api/api/module/v1/discovery" || true)
  finish "1e400 as interval / unknown key" \
    "heartbeat_interval 1e400: $interval; unknown key 1e400: $unknown; health check after: $(timed GET "$api/api/health-check")"
}

scenario_9() {
  start_service KELVAROSTA_DISCOVERY_REGISTRY_DOWN_RETENTION=30
  local registered deregistered after later
  registered=$("$python" "$helper" register 127.0.0.1 "$service_port" churn "$CHURN_MODULES" 0 "http://127.0.0.1:1" 4)
  # The service registered itself first, under identifier 1.
  deregistered=$("$python" "$helper" deregister 127.0.0.1 "$service_port" 2 "$CHURN_MODULES" 4)
  after=$(rss_mb)
  sleep "$CHURN_WAIT"
  later=$(rss_mb)
  finish "$CHURN_MODULES registered, deregistered" \
    "registered $(cut -d' ' -f1 <<<"$registered") in $(cut -d' ' -f3 <<<"$registered")s, deregistered $(cut -d' ' -f1 <<<"$deregistered") in $(cut -d' ' -f3 <<<"$deregistered")s; RSS after ${after} MB, ${CHURN_WAIT}s later ${later} MB"
}

scenario_10() {
  start_service
  start_module 127.0.0.1
  register secret-up "http://user:s3cret@127.0.0.1:$module_port" >/dev/null
  start_module 127.0.0.1 --check status:503 --metrics status:503
  register secret-down "http://user:s3cret@127.0.0.1:$module_port" >/dev/null
  curl -s --max-time 10 "$api/api/v1/discovery/secret-up" >"$work/s10.up" || true
  curl -s --max-time 10 "$api/api/v1/discovery/secret-down" >"$work/s10.error" || true
  sleep 6  # a statistics pass
  curl -s --max-time 10 "$api/metrics" >"$work/s10.metrics" || true
  curl -s --max-time 10 "$api/metrics_v2" >>"$work/s10.metrics" || true
  sleep 0.1  # the log's batch
  yes_no() { grep -qF s3cret "$@" && echo yes || echo no; }
  finish "password in the back URL" \
    "s3cret in the log: $(yes_no "$work"/s10*.log) ($(log_lines s3cret) lines); in the error answer: $(yes_no "$work/s10.error"); in /metrics, /metrics_v2: $(yes_no "$work/s10.metrics")"
}

scenario_11() {
  start_service KELVAROSTA_DISCOVERY_REMOTE_ALLOWED_NETWORKS=127.0.0.1/32
  local open_port closed_port open_hits opened closed
  start_module 127.0.0.2 --other status:200
  open_port=$module_port open_hits=$module_hits
  closed_port=$(free_port)
  start_module 127.0.0.1 --check "redirect:http://127.0.0.2:$open_port/internal/admin"
  register to-open "http://127.0.0.1:$module_port" >/dev/null
  start_module 127.0.0.1 --check "redirect:http://127.0.0.2:$closed_port/internal/admin"
  register to-closed "http://127.0.0.1:$module_port" >/dev/null
  opened=$(timed GET "$api/api/v1/discovery/to-open" | awk '{ print $1 }')
  closed=$(timed GET "$api/api/v1/discovery/to-closed" | awk '{ print $1 }')
  finish "redirect to 127.0.0.2, allowed 127.0.0.1/32" \
    "lookup redirected to an open port: $opened, to a closed one: $closed; 127.0.0.2 reached $(hits "$open_hits" /internal/admin) times"
}

heartbeat_throughput() {
  scenario=wrk
  start_fixed_nginx "$work" "$threads"
  start_service
  local seeded
  seeded=$("$python" "$helper" register 127.0.0.1 "$service_port" module 10000 0 "http://127.0.0.1:$nginx_port" 2)
  line "heartbeats: wrk 2 threads, $connections connections, ${seconds}s per run, $rounds rounds; $threads CPUs; nginx $threads workers; $(cut -d' ' -f1 <<<"$seeded") modules"
  check "PUT heartbeat" / 50 -s "$root/bench/wrk/heartbeat.lua" -- module 10000
  line "    (to compare two binaries: the discovery req/s and the ratio to nginx of each run)"
  report_wrk_errors
  kill -KILL "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  stop_pids "${scenario_pids[@]}"
}

: >"$work/wrk.txt"
start_broker
line "binary: $binary ($(sha256sum "$binary" | cut -c1-12)); $(nproc) CPUs; descriptor limit $(ulimit -n)"
if ((run_scenarios)); then
  line "$(printf '%-4s %-44s %6s %7s %7s %7s  %s' "" scenario "fds" "HWM MB" "RSS MB" "CPU s" "figure")"
  for scenario in 1 2a 2b 3a 3b 4 5 6 7 8 9 10 11; do
    selected "$scenario" && "scenario_$scenario"
  done
fi
((run_wrk)) && heartbeat_throughput
save_report hostile_probe
