# Shared by the endpoint benchmarks (sourced, not run): the binaries, the
# Debian packages, a database of the run's own in the project's cluster, the
# service and every process a script starts, which are stopped by pid on
# every way out.
#   VELMORAPI, VELMORSIM, DEMOCIRCLE   the binaries (default: build/release)
# shellcheck shell=bash
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
velmorapi=${VELMORAPI:-$root/build/release/src/cmd/velmorapi/velmorapi}
velmorsim=${VELMORSIM:-$root/build/release/tools/velmorsim/velmorsim}
democircle=${DEMOCIRCLE:-$root/build/release/tools/democircle/democircle}
# Debian's interpreter, which finds python3-websocket.
py=/usr/bin/python3
here=$root/bench/http
admin_password=bench-admin

need_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" >/dev/null
  done
}

need_binaries() {
  local b
  for b in "$@"; do
    [ -x "$b" ] || { echo "missing binary $b (build it, or set its variable)" >&2; exit 1; }
  done
}

bash "$root/scripts/pg.sh" status || { echo "start the cluster first: bash scripts/pg.sh start" >&2; exit 1; }

work=$(mktemp -d)
pids=()
pg_host=$(sed -n 's/.*host=\([^ ]*\).*/\1/p' <<<"$(bash "$root/scripts/pg.sh" dsn)")
db_name="bench_$$"
dsn="host=$pg_host dbname=$db_name user=velmor"
db_made=""

# Stops one process: SIGTERM, up to 10 s to go, then SIGKILL.
stop_pid() {
  local pid=$1 state _
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null || true)
    [ -z "$state" ] || [ "$state" = Z ] && break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

forget_pid() {
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}

cleanup() {
  local p
  # Everything is told to stop first, so the waits overlap.
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do stop_pid "$p"; done
  [ -n "$db_made" ] && dropdb -h "$pg_host" -U velmor --if-exists "$db_name" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

make_database() {
  createdb -h "$pg_host" -U velmor "$db_name"
  db_made=1
}

sql() { psql -X -q -v ON_ERROR_STOP=1 -h "$pg_host" -U velmor -d "$db_name" "$@"; }

# N free loopback ports, one a line.
free_ports() {
  "$py" -c '
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks: s.bind(("127.0.0.1", 0))
print("\n".join(str(s.getsockname()[1]) for s in socks))' "$1"
}

api_port=$(free_ports 1)
api="http://127.0.0.1:$api_port"
cat > "$work/bench.toml" <<CONF
[log]
level = "warn"
commands_log_level = "warn"
[api]
addr = "127.0.0.1:$api_port"
[auth]
secret = "bench"
admin_password = "$admin_password"
[db]
dsn = "$dsn"
CONF

api_pid=""
start_service() {
  (cd "$work" && exec "$velmorapi" -config bench 2>> "$work/api.log") &
  api_pid=$!
  pids+=("$api_pid")
  local _
  for _ in $(seq 300); do
    curl -fs -o /dev/null "$api/version" && return 0
    kill -0 "$api_pid" 2>/dev/null || break
    sleep 0.2
  done
  echo "the service did not start:" >&2
  tail -n 20 "$work/api.log" >&2
  exit 1
}

stop_service() {
  stop_pid "$api_pid"
  forget_pid "$api_pid"
  api_pid=""
}

# The admin's session token.
login() {
  curl -fs "$api/v1/login" -d "{\"username\":\"admin\",\"password\":\"$admin_password\"}" |
    "$py" -c 'import json, sys; print(json.load(sys.stdin)["token"])'
}

# Process figures from /proc: CPU seconds used so far, and a status line in kB.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{sub(/.*\) /, ""); printf "%.3f\n", ($12 + $13) / hz}' "/proc/$1/stat"
}
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

# The service made the schema and seeded the admin at its first start; the
# rings are stored with democircle before the next one.
#   store_ring RING.json CIRCLE_ID
store_ring() { "$democircle" "$dsn" "$1" "$2" >/dev/null; }

# Starts velmorsim and waits for its ready line, one JSON object with every
# ring's ports and the control address (the first line of its log).
#   start_sim RING.json NAME            one ring, as --ring
#   start_sim --rings RINGS.json NAME   every ring of a rings file
start_sim() {
  local flag=--ring
  if [ "$1" = --rings ]; then
    flag=--rings
    shift
  fi
  local log=$work/sim-$2.log _
  "$velmorsim" "$flag" "$1" > "$log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 100); do
    grep -qs '"velmorsim":"ready"' "$log" && return 0
    sleep 0.1
  done
  echo "velmorsim did not start on $1:" >&2
  cat "$log" >&2
  exit 1
}
