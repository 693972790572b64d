# Shared by the load scripts in bench/: the tool check, a work folder whose processes end with
# the script, a local nginx answering every path with the fixed body of the health check, the
# helpers to wait for a server and the median of a column of figures.
#   source "$root/bench/lib/load.sh"
#   require_tools wrk nginx curl
#   make_work_dir                         # sets work and pids; cleans up on exit
#   start_fixed_nginx "$work" <workers>   # sets nginx_port

require_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "$(basename "$0"): $tool is missing (scripts/setup installs it)" >&2
      exit 1
    }
  done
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

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

start_fixed_nginx() {
  local work=$1 workers=$2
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
    listen 127.0.0.1:$nginx_port;
    default_type "application/json; charset=utf-8";
    location / { return 200 '{"version":"1.11.3","success":1}'; }
  }
}
CONF
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>"$work/nginx/stderr" &
  pids+=($!)
  wait_ready "http://127.0.0.1:$nginx_port/"
}
