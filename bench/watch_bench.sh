#!/bin/bash
# Requests held for a change of the registry, on one running service with MODULES modules that
# beat hourly (default 1 000):
#   1. WATCHERS connections (default 10 000) each hold GET /api/v1/discovery?limit=K&index=N
#      (K from 1 to 10: ten distinct queries); the service's resident memory and its processor
#      time over 10 s while they are held, and over 10 s before, without them;
#   2. heartbeats of "UP" modules at BEATS a second (default 2 000) for 5 s: held requests answered
#      meanwhile (none expected);
#   3. one registration: the time from its answer to each held request's answer (p50, p99, max).
# With a second binary (say main's), the list's requests per second with wrk (limit=30, 8
# connections, 5 s, the median of 3 runs) of both binaries, alternating, in the same run.
#   bench/watch_bench.sh [binary, default build/src/discovery] [baseline binary]
# Listens and connects on loopback only; every process it starts is stopped at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib/load.sh"

binary=${1:-$root/build/src/discovery}
baseline=${2:-}
modules=${MODULES:-1000}
watchers=${WATCHERS:-10000}
beats=${BEATS:-2000}
require_tools python3 curl
ulimit -n "$(ulimit -Hn)"
make_work_dir
start_discovery "$binary" KELVAROSTA_DISCOVERY_HTTP_MAX_CONNECTIONS=$((watchers + 500)) \
  KELVAROSTA_DISCOVERY_HTTP_MAX_WAITERS=$((watchers + 100))

python3 - "$service_port" "$service_pid" "$modules" "$watchers" "$beats" <<'PY'
import http.client, json, os, select, socket, sys, threading, time
port, pid, modules, watchers, beats = (int(a) for a in sys.argv[1:6])
conn = http.client.HTTPConnection("127.0.0.1", port)
def call(method, path, body=None, c=conn):
    c.request(method, path, body=body, headers={"Content-Type": "application/json"})
    reply = c.getresponse()
    data = reply.read()
    assert reply.status == 200, (path, reply.status, data[:200])
    return reply, data
def register(name):
    call("POST", "/api/module/v1/discovery", json.dumps(
        {"name": name, "type": "core", "back_url": "http://127.0.0.1:9", "heartbeat_interval": 3600}))
for i in range(modules):
    register(f"bench-{i}")
def rss_mib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
def cpu_seconds():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
def connect_all(n):
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        socks.append(s)
    return socks

# The service's own processor time without held requests, for comparison.
time.sleep(2)
cpu0 = cpu_seconds(); t0 = time.perf_counter()
time.sleep(10)
quiet = (cpu_seconds() - cpu0) / (time.perf_counter() - t0)

reply, _ = call("GET", "/api/v1/discovery?limit=1")
index = reply.getheader("X-Discovery-Index")
rss_before = rss_mib()
socks = connect_all(watchers)
for k, s in enumerate(socks):
    s.sendall(f"GET /api/v1/discovery?limit={k % 10 + 1}&index={index}&wait=5m HTTP/1.1\r\n"
              "Host: x\r\n\r\n".encode())
poll = select.epoll()
by_fd = {s.fileno(): s for s in socks}
for fd in by_fd:
    poll.register(fd, select.EPOLLIN)
answered = {}
def collect(until):
    while time.perf_counter() < until and len(answered) < watchers:
        for fd, _ in poll.poll(0.05):
            if fd in answered:
                continue
            answered[fd] = time.perf_counter()
            poll.unregister(fd)
time.sleep(8)  # the held requests are read, answered once and parked by then
rss_held = rss_mib()
cpu0 = cpu_seconds(); t0 = time.perf_counter()
time.sleep(10)
busy = (cpu_seconds() - cpu0) / (time.perf_counter() - t0)
print(f"{watchers} held requests: resident {rss_held:.1f} MiB, {rss_held - rss_before:+.1f} MiB for "
      f"them; processor {busy * 100:.2f} % of a core while they wait, {quiet * 100:.2f} % "
      f"without them")

# Heartbeats that change no status, at the rate asked, from 16 threads on kept-alive connections.
def beater(j, count, interval):
    c = http.client.HTTPConnection("127.0.0.1", port)
    start = time.perf_counter()
    for n in range(count):
        call("PUT", f"/api/module/v1/discovery/bench-{(j * count + n) % modules}", c=c)
        delay = start + (n + 1) * interval - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
per = beats * 5 // 16
threads = [threading.Thread(target=beater, args=(j, per, 16 / beats)) for j in range(16)]
t0 = time.perf_counter()
for t in threads: t.start()
collect(t0 + 5)
for t in threads: t.join()
took = time.perf_counter() - t0
collect(time.perf_counter() + 0.5)
print(f"heartbeats: {per * 16} in {took:.1f} s ({per * 16 / took:.0f}/s); held requests answered "
      f"meanwhile: {len(answered)}")

register("bench-new")
changed = time.perf_counter()
collect(changed + 30)
lat = sorted((t - changed) * 1000 for t in answered.values())
p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
print(f"one registration reached {len(lat)} of {watchers} held requests: p50 {p(0.5):.0f} ms, "
      f"p99 {p(0.99):.0f} ms, max {lat[-1]:.0f} ms")
PY
stop_discovery

if [[ -n $baseline ]]; then
  require_tools wrk
  target="/api/v1/discovery?limit=30&order_by=name&order_direction=ASC"
  declare -A results
  for round in 1 2 3; do
    for which in baseline watch; do
      bin=$binary
      [[ $which == baseline ]] && bin=$baseline
      start_discovery "$bin"
      python3 - "$service_port" "$modules" <<'PY'
import http.client, json, sys
port, modules = int(sys.argv[1]), int(sys.argv[2])
conn = http.client.HTTPConnection("127.0.0.1", port)
for i in range(modules):
    conn.request("POST", "/api/module/v1/discovery", json.dumps(
        {"name": f"bench-{i}", "type": "core", "back_url": "http://127.0.0.1:9",
         "heartbeat_interval": 3600}), {"Content-Type": "application/json"})
    conn.getresponse().read()
PY
      rps=$(wrk -t2 -c8 -d5s "http://127.0.0.1:$service_port$target" | awk '/Requests\/sec/ { print $2 }')
      results[$which]+="$rps "
      stop_discovery
    done
  done
  base=$(echo "${results[baseline]}" | tr ' ' '\n' | grep . | median)
  mine=$(echo "${results[watch]}" | tr ' ' '\n' | grep . | median)
  echo "list with ETags: $mine requests/s against $base without (median of 3): $(percent "$mine" "$base") %"
fi
