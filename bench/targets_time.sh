#!/bin/bash
# The two Prometheus target lists side by side on one running service: MODULES registrations
# (default 499, so that the capped /prometheus_targets lists every module and the service
# itself), LABELS labels each (default 0), then ROUNDS rounds of 200 requests to each route on
# one kept-alive connection, alternating the routes. Reports the median time per request and per
# listed module of each route.
#   bench/targets_time.sh [modules] [labels] [rounds, default 5] [binary, default build-release]
# Listens and connects on loopback only; every process it starts is stopped at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib/load.sh"

modules=${1:-499}
labels=${2:-0}
rounds=${3:-5}
binary=${4:-}
require_tools python3 curl
[[ -n $binary ]] || release_binary
make_work_dir
start_discovery "$binary"

python3 - "$service_port" "$modules" "$labels" "$rounds" <<'PY'
import http.client, json, statistics, sys, time
port, modules, labels, rounds = (int(a) for a in sys.argv[1:5])
conn = http.client.HTTPConnection("127.0.0.1", port)
def call(method, path, body=None):
    conn.request(method, path, body=body, headers={"Content-Type": "application/json"})
    reply = conn.getresponse()
    data = reply.read()
    assert reply.status == 200, (path, reply.status, data[:200])
    return data
for i in range(modules):
    module = {"name": f"bench-{i}", "type": "core", "version": "1.0.0",
              "back_url": f"http://127.0.{i // 250}.{i % 250 + 1}:6001", "heartbeat_interval": 3600}
    if labels:
        module["labels"] = {f"label_{k}": f"value-{k}-{i}" for k in range(labels)}
    call("POST", "/api/module/v1/discovery", json.dumps(module))
routes = {"/prometheus_targets": None, "/api/v1/prometheus/targets": None}
listed = {"/prometheus_targets": len(json.loads(call("GET", "/prometheus_targets"))[0]["targets"]),
          "/api/v1/prometheus/targets": len(json.loads(call("GET", "/api/v1/prometheus/targets")))}
times = {route: [] for route in routes}
for _ in range(rounds):
    for route in routes:
        start = time.perf_counter()
        for _ in range(200):
            call("GET", route)
        times[route].append((time.perf_counter() - start) / 200)
for route in routes:
    t = statistics.median(times[route])
    print(f"{route}: {listed[route]} modules, {t * 1e6:.0f} us a request, "
          f"{t * 1e9 / listed[route]:.0f} ns a module")
PY
