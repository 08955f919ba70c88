#!/usr/bin/env bash
# The project's private PostgreSQL cluster under var/pg, reached over a unix
# socket in var/pg/run (no TCP port, so it never collides with anything).
#   scripts/pg.sh start   create the cluster on first use, start it, make database "velmor"
#   scripts/pg.sh stop    stop it (fast)
#   scripts/pg.sh dsn     print the connection string
#   scripts/pg.sh status  exit 0 when it runs
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
base="$root/var/pg"
data="$base/data"
run="$base/run"
log="$base/server.log"
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
[ -n "$bin" ] || { echo "PostgreSQL server binaries not found; run scripts/deps.sh" >&2; exit 1; }

# PostgreSQL refuses to run as root: root runs it as the "postgres" system user.
if [ "$(id -u)" -eq 0 ]; then
  owner=postgres
  as_owner() { runuser -u "$owner" -- "$@"; }
else
  owner=$(id -un)
  as_owner() { "$@"; }
fi

dsn() { echo "host=$run dbname=velmor user=velmor"; }

status() { [ -f "$data/PG_VERSION" ] && as_owner "$bin/pg_ctl" -D "$data" status >/dev/null 2>&1; }

start() {
  if [ ${#run} -gt 90 ]; then
    echo "The socket path $run is too long for a unix socket; clone into a shorter path." >&2
    exit 1
  fi
  mkdir -p "$base"
  # The owner must reach var/pg through the checkout's folders.
  chmod o+x "$root" "$root/var" 2>/dev/null || true
  if [ ! -f "$data/PG_VERSION" ]; then
    rm -rf "$data"
    mkdir -p "$data" "$run"
    chown -R "$owner" "$base"
    chmod 700 "$data"
    as_owner "$bin/initdb" -D "$data" -U velmor --auth=trust -E UTF8 --locale=C.UTF-8 >"$base/initdb.log" 2>&1 ||
      { cat "$base/initdb.log" >&2; exit 1; }
  fi
  mkdir -p "$run"
  chown "$owner" "$run"
  chmod 755 "$run"
  if ! status; then
    as_owner "$bin/pg_ctl" -D "$data" -l "$log" -w -t 60 \
      -o "-k $run -c listen_addresses= -c fsync=on -c max_connections=300" start >/dev/null ||
      { tail -n 20 "$log" >&2; exit 1; }
  fi
  if ! "$bin/psql" -h "$run" -U velmor -d postgres -tAc "SELECT 1 FROM pg_database WHERE datname='velmor'" | grep -q 1; then
    "$bin/createdb" -h "$run" -U velmor velmor
  fi
}

stop() { status && as_owner "$bin/pg_ctl" -D "$data" -m fast -w stop >/dev/null || true; }

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  dsn) dsn ;;
  status) status ;;
  *) echo "usage: $0 start|stop|dsn|status" >&2; exit 2 ;;
esac
