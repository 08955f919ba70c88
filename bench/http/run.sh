#!/usr/bin/env bash
# GET /health and GET /version of velmorapi against nginx serving static
# files of the same sizes, in one run on this machine: keep-alive, 64
# connections, 10 s each, measured with wrk. Prints requests per second, the
# ratio to nginx and the 99th percentile latency.
#   bench/http/run.sh [path/to/velmorapi]
# Needs the project's PostgreSQL cluster (scripts/pg.sh start) and installs
# wrk and nginx-light when missing. Everything it starts it stops by pid.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=${1:-$root/build/release/src/cmd/velmorapi/velmorapi}
duration=${BENCH_DURATION:-10s}
connections=64

for p in wrk nginx-light; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" >/dev/null
done
bash "$root/scripts/pg.sh" status || { echo "start the cluster first: bash scripts/pg.sh start" >&2; exit 1; }

work=$(mktemp -d)
api_pid="" nginx_pid=""
cleanup() {
  [ -n "$api_pid" ] && kill "$api_pid" 2>/dev/null && wait "$api_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
api_port=$(free_port)
nginx_port=$(free_port)

cat > "$work/bench.toml" <<CONF
[log]
level = "warn"
[api]
addr = "127.0.0.1:$api_port"
[auth]
secret = "bench"
admin_password = "bench-admin"
[db]
dsn = "$(bash "$root/scripts/pg.sh" dsn)"
CONF
(cd "$work" && exec "$bin" -config bench 2> "$work/api.log") &
api_pid=$!
for _ in $(seq 100); do
  curl -fs -o /dev/null "http://127.0.0.1:$api_port/version" && break
  sleep 0.2
done

# Files of the same sizes as the two answers.
mkdir -p "$work/www"
: > "$work/www/health"
curl -fs "http://127.0.0.1:$api_port/version" > "$work/www/version"
cat > "$work/nginx.conf" <<CONF
daemon off;
user root;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location / { default_type text/plain; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
sleep 0.5

# requests/s and p99 in ms of one wrk run.
measure() {
  local out rps p99
  out=$(wrk -t2 -c"$connections" -d"$duration" --latency "$1")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

printf '%-10s %14s %10s %14s %10s %8s\n' path api_req/s api_p99ms nginx_req/s nginx_p99ms ratio
for path in health version; do
  read -r api_rps api_p99 < <(measure "http://127.0.0.1:$api_port/$path")
  read -r ngx_rps ngx_p99 < <(measure "http://127.0.0.1:$nginx_port/$path")
  ratio=$(awk -v a="$api_rps" -v n="$ngx_rps" 'BEGIN {printf "%.2f", a / n}')
  printf '%-10s %14s %10s %14s %10s %8s\n' "/$path" "$api_rps" "$api_p99" "$ngx_rps" "$ngx_p99" "$ratio"
done
