# Shared by the load scripts in bench/: the tool check, a work folder whose processes end with
# the script, a local nginx answering every path with the fixed body of the health check, the
# service with a broker of its own, a listener that never answers, the wrk measurement against
# nginx and the service with its report, the helpers to wait for a server and the median of a
# column of figures.
#   source "$root/bench/lib/load.sh"
#   load_arguments "$@"                   # sets seconds, connections, rounds and threads
#   require_tools wrk nginx curl
#   release_binary                        # sets binary; builds it in build-release/ when missing
#                                         # (BENCH_BINARY=path: that binary instead)
#   make_work_dir                         # sets work and pids; cleans up on exit
#   make_tls_pair                         # optional: nginx and the service speak HTTPS only
#   start_fixed_nginx "$work" <workers> [body]  # sets nginx_port
#   start_discovery "$binary" [VAR=value...]  # sets service_port and service_pid; stops its broker
#                                         # on exit; a second service shares the first's broker
#   check <name> <path> <target %> [wrk options...]   # uses seconds, connections, rounds
#   stop_discovery                        # then: line "records dropped ...: $dropped"
#   save_report <script name>

# The scripts' common arguments: [seconds per run] [connections] [rounds].
load_arguments() {
  seconds=${1:-5}
  connections=${2:-64}
  rounds=${3:-3}
  threads=$(nproc)
}

require_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "$(basename "$0"): $tool is missing (bench/setup installs it)" >&2
      exit 1
    }
  done
}

# BENCH_BINARY names a binary built elsewhere instead (say a RelWithDebInfo tree's).
release_binary() {
  local build="$root/build-release"
  if [[ -n ${BENCH_BINARY:-} ]]; then
    binary=$BENCH_BINARY
    return
  fi
  binary="$build/src/discovery"
  if [[ ! -x "$binary" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target discovery
  fi
}

cleanup_work_dir() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true
  rm -rf "$work"
}

make_work_dir() {
  work=$(mktemp -d)
  pids=()
  trap cleanup_work_dir EXIT
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_ready() {
  for _ in $(seq 1 500); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.02
  done
  echo "$(basename "$0"): nothing answers at $1" >&2
  exit 1
}

# A throwaway authority and a certificate for 127.0.0.1 that it signed (P-256), in the work folder:
# from here on nginx and the service serve HTTPS with that one pair, the measurements use https
# URLs, and curl trusts the authority (CURL_CA_BUNDLE). Sets tls_cert, tls_key and scheme.
make_tls_pair() {
  local dir="$work/tls"
  mkdir -p "$dir"
  cat >"$dir/openssl.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = bench
[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
CNF
  local key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 -config "$dir/openssl.cnf" -extensions authority "${key[@]}" -days 2 \
    -keyout "$dir/ca-key.pem" -out "$dir/ca.pem" -subj '/CN=bench authority' 2>/dev/null
  openssl req -new -config "$dir/openssl.cnf" "${key[@]}" -keyout "$dir/key.pem" \
    -out "$dir/cert.csr" -subj '/CN=127.0.0.1' 2>/dev/null
  openssl x509 -req -in "$dir/cert.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca-key.pem" -set_serial 1 \
    -days 2 -extfile "$dir/openssl.cnf" -extensions server -out "$dir/cert.pem" 2>/dev/null
  tls_cert="$dir/cert.pem"
  tls_key="$dir/key.pem"
  scheme=https
  export CURL_CA_BUNDLE="$dir/ca.pem"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

start_fixed_nginx() {
  local work=$1 workers=$2 body=${3:-'{"version":"1.11.3","success":1}'}
  nginx_port=$(free_port)
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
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
    listen 127.0.0.1:$nginx_port${tls_cert:+ ssl};
    ${tls_cert:+ssl_certificate $tls_cert; ssl_certificate_key $tls_key; ssl_protocols TLSv1.2 TLSv1.3;}
    default_type "application/json; charset=utf-8";
    location / { return 200 '$body'; }
  }
}
CONF
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>"$work/nginx/stderr" &
  pids+=($!)
  wait_ready "${scheme:-http}://127.0.0.1:$nginx_port/"
}

# The service in Release, with its log file in the work folder, standard output to /dev/null and
# log shipping to a broker that this script starts and stops (scripts/local-broker). Further
# arguments are settings (VAR=value) for this service only. The time its process began, in ms
# since the epoch, is in $work/discovery-<port>.started.
start_discovery() {
  local binary=$1
  shift
  if [[ -z ${LOCAL_BROKER_PORT:-} ]]; then
    source "$root/scripts/local-broker"
    trap 'cleanup_work_dir; local_broker_stop' EXIT
    local_broker_start guest "$(free_port)" 2>"$work/broker.stderr" || {
      cat "$work/broker.stderr" >&2
      exit 1
    }
  fi
  service_port=$(free_port)
  KELVAROSTA_DISCOVERY_HTTP_PORT=$service_port \
  KELVAROSTA_DISCOVERY_LOG_PATH="$work/discovery-$service_port.log" \
  KELVAROSTA_DISCOVERY_RABBIT_MQ_HOST=127.0.0.1 \
  KELVAROSTA_DISCOVERY_RABBIT_MQ_PORT=$LOCAL_BROKER_PORT \
  KELVAROSTA_DISCOVERY_RABBIT_MQ_USER=guest \
  KELVAROSTA_DISCOVERY_RABBIT_MQ_PASSWORD=$LOCAL_BROKER_PASSWORD \
  KELVAROSTA_DISCOVERY_HTTP_TLS_CERT_FILE=${tls_cert:-} \
  KELVAROSTA_DISCOVERY_HTTP_TLS_KEY_FILE=${tls_key:-} \
    env "$@" sh -c 'date +%s%3N >"$0"; exec "$@"' "$work/discovery-$service_port.started" \
    "$binary" run >/dev/null 2>"$work/discovery-$service_port.stderr" &
  service_pid=$!
  pids+=("$service_pid")
  wait_ready "${scheme:-http}://127.0.0.1:$service_port/api/health-check"
}

# Ends the service and sets dropped to the records its shipping queue had to drop, which it
# reports on standard error at the latest when it ends.
stop_discovery() {
  kill -TERM "$service_pid"
  wait "$service_pid" || true
  dropped=$(sed -n 's/.*LogsPublisher dropped \([0-9]*\) log records.*/\1/p' \
    "$work/discovery-$service_port.stderr" |
    awk '{ n += $1 } END { print n + 0 }')
}

# A loopback listener that accepts every connection and never answers, as a module that hangs;
# it keeps the number of connections it holds open in $work/silent.open. Sets silent_port.
start_silent_listener() {
  silent_port=$(free_port)
  python3 - "$silent_port" "$work/silent.open" <<'PY' &
import os, selectors, socket, sys

port, count_file = int(sys.argv[1]), sys.argv[2]
selector = selectors.DefaultSelector()
server = socket.create_server(("127.0.0.1", port), backlog=1024)
selector.register(server, selectors.EVENT_READ)
held = 0

def publish():
    with open(count_file + ".tmp", "w") as f:
        f.write(str(held))
    os.replace(count_file + ".tmp", count_file)

publish()
while True:
    for key, _ in selector.select():
        if key.fileobj is server:
            conn, _ = server.accept()
            selector.register(conn, selectors.EVENT_READ)
            held += 1
        elif not key.fileobj.recv(65536):  # read and drop the request; close when the peer does
            selector.unregister(key.fileobj)
            key.fileobj.close()
            held -= 1
    publish()
PY
  pids+=($!)
  for _ in $(seq 1 500); do
    [[ -s "$work/silent.open" ]] && return 0
    sleep 0.02
  done
  echo "$(basename "$0"): the silent listener did not start" >&2
  exit 1
}

silent_held() { cat "$work/silent.open"; }

# Waits until the silent listener holds at least n connections (10 s at most).
wait_silent_held() {
  for _ in $(seq 1 500); do
    (($(silent_held) >= $1)) && return 0
    sleep 0.02
  done
  echo "$(basename "$0"): the silent listener holds $(silent_held) connections, not $1" >&2
  exit 1
}

# Requests per second of one wrk run: rps <url> [wrk options...] [-- script arguments...];
# its full output goes to $work/wrk.txt for the report, its error counts to $work/wrk-errors.txt
# (report_wrk_errors).
rps() {
  local url=$1 out errors options=() arguments=()
  shift
  while (($#)); do
    if [[ $1 == -- ]]; then
      arguments=("$@")  # wrk takes the script's arguments after the URL
      break
    fi
    options+=("$1")
    shift
  done
  out=$(wrk -t2 -c"$connections" -d"${seconds}s" "${options[@]}" "$url" "${arguments[@]}")
  printf '%s\n' "$out" >>"$work/wrk.txt"
  errors=$(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr -s ' ' | paste -sd ';' || true)
  [[ -z $errors ]] || echo "$url ${*:-}:$errors" >>"$work/wrk-errors.txt"
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

report=""
line() { report+="$1"$'\n'; echo "$1"; }

# A run with failed answers or socket errors measured something else than the table says.
report_wrk_errors() {
  if [[ ! -s "$work/wrk-errors.txt" ]]; then
    line "wrk runs with errors: none"
    return
  fi
  line "wrk runs with errors:"
  while IFS= read -r error; do line "    $error"; done <"$work/wrk-errors.txt"
}

percent() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", 100 * a / b }'; }

# One line of the table: row <name> <nginx req/s per round> <service req/s per round>
# <ratio per round> <target %> [target text]; the medians of the rounds are reported.
row() {
  local name=$1 nginx_all=$2 service_all=$3 ratios=$4 target=$5 target_text=${6:-"target $5%"}
  local ratio verdict
  ratio=$(printf '%s' "$ratios" | median)
  verdict=$(awk -v r="$ratio" -v t="$target" 'BEGIN { print (r >= t) ? "ok" : "BELOW TARGET" }')
  line "$(printf '%-26s nginx %9.0f req/s  discovery %9.0f req/s  %5.1f%% (%s) %s' \
    "$name" "$(printf '%s' "$nginx_all" | median)" "$(printf '%s' "$service_all" | median)" \
    "$ratio" "$target_text" "$verdict")"
  line "    ratios per round: $(printf '%s' "$ratios" | tr '\n' ' ')"
}

# Measures nginx, then the service, on the same path with the same wrk options, in each round.
check() {
  local name=$1 path=$2 target=$3
  shift 3
  local nginx_rps service_rps nginx_all="" service_all="" ratios=""
  for _ in $(seq 1 "$rounds"); do
    nginx_rps=$(rps "${scheme:-http}://127.0.0.1:$nginx_port$path" "$@")
    service_rps=$(rps "${scheme:-http}://127.0.0.1:$service_port$path" "$@")
    nginx_all+="$nginx_rps"$'\n'
    service_all+="$service_rps"$'\n'
    ratios+="$(percent "$service_rps" "$nginx_rps")"$'\n'
  done
  row "$name" "$nginx_all" "$service_all" "$ratios" "$target"
}

# The report and every wrk output to bench/results/<name>-<time>.txt.
save_report() {
  mkdir -p "$root/bench/results"
  local out
  out="$root/bench/results/$1-$(date +%Y%m%d-%H%M%S).txt"
  { printf '%s' "$report"; echo; cat "$work/wrk.txt"; } >"$out"
  echo "details: $out"
}
