#!/usr/bin/env bash
# Hostile and careless clients against velmorapi (bench/http/hostile.py):
# slow request bodies while /health is asked, and 600 live streams, with the
# service's descriptor and thread counts. The service runs with 1024
# descriptors, the usual default of a unit that sets none.
#   bench/http/hostile.sh [velmorapi]
# Needs the project's PostgreSQL cluster (scripts/pg.sh start); works in a
# database of its own, dropped at the end. Everything it starts it stops by pid.
VELMORAPI=${1:-${VELMORAPI:-}}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

need_binaries "$velmorapi"
make_database
ulimit -n 1024
start_service
"$py" "$here/hostile.py" "$api_port" "$api_pid" "$(login)"
