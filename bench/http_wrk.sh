#!/usr/bin/env bash
# Load test of the HTTP API with wrk, side by side with nginx answering a fixed response on the
# same machine in the same run, reported as a ratio of requests per second:
#   GET /api/health-check      (not logged)                       target: at least 70% of nginx
#   GET /api/module/v1/config  (logged to the file, stdout to /dev/null)  target: at least 50%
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
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "http_wrk: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_ready() {
  for _ in $(seq 1 500); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.02
  done
  echo "http_wrk: nothing answers at $1" >&2
  exit 1
}

# nginx with as many workers as the service has threads, answering every path with the body of
# the health check.
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    default_type "application/json; charset=utf-8";
    location / { return 200 '{"version":"1.11.3","success":1}'; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>"$work/nginx/stderr" &
pids+=($!)

service_port=$(free_port)
KELVAROSTA_DISCOVERY_HTTP_PORT=$service_port \
KELVAROSTA_DISCOVERY_LOG_PATH="$work/discovery.log" \
  "$binary" run >/dev/null 2>"$work/discovery.stderr" &
pids+=($!)

wait_ready "http://127.0.0.1:$nginx_port/"
wait_ready "http://127.0.0.1:$service_port/api/health-check"

rps() {
  wrk -t2 -c"$connections" -d"${seconds}s" "$1" | tee -a "$work/wrk.txt" | awk '/^Requests\/sec:/ { print $2 }'
}

report=""
line() { report+="$1"$'\n'; echo "$1"; }

line "wrk: 2 threads, $connections connections, ${seconds}s per run, $rounds rounds; $threads CPUs; nginx $threads workers"
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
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
check "GET /api/module/v1/config" /api/module/v1/config 50
line "request-log lines written: $(grep -c 'incoming request' "$work/discovery.log" || true)"

mkdir -p "$root/bench/results"
out="$root/bench/results/http_wrk-$(date +%Y%m%d-%H%M%S).txt"
{ printf '%s' "$report"; echo; cat "$work/wrk.txt"; } >"$out"
echo "details: $out"
