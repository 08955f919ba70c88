#!/usr/bin/env bash
# Soak: 64 circles of 32 devices, all rings in one velmorsim (latency 2 ms, status
# polled every 2 s), five WebSocket clients on the event stream, alarms raised
# and cleared on random devices, for SOAK_SECONDS (default 3600). The
# service's RSS, threads and open descriptors are sampled every SOAK_SAMPLE
# seconds (default 60) into a CSV and printed as a table; at the end the
# alarm changes stored (SQL count) and received by each stream are compared
# with those raised, and each figure must stay within ±5 % after the warm-up
# (SOAK_WARMUP seconds, default a fifth of the run). Exits 1 otherwise.
#   bench/soak/soak.sh [velmorapi [velmorsim [democircle]]]
# The binaries may also be given as VELMORAPI, VELMORSIM, DEMOCIRCLE
# (default build/release); SOAK_CIRCLES and SOAK_DEVICES size the site;
# SOAK_CSV keeps the samples (default: a file in the run's folder, removed).
# Needs the project's PostgreSQL cluster (scripts/pg.sh start); works in a
# database of its own, dropped at the end. Everything it starts it stops by
# pid, also when it is interrupted.
VELMORAPI=${1:-${VELMORAPI:-}} VELMORSIM=${2:-${VELMORSIM:-}} DEMOCIRCLE=${3:-${DEMOCIRCLE:-}}
source "$(dirname "${BASH_SOURCE[0]}")/../http/lib.sh"

seconds=${SOAK_SECONDS:-3600}
sample=${SOAK_SAMPLE:-60}
warmup=${SOAK_WARMUP:-$((seconds / 5))}
circles=${SOAK_CIRCLES:-64}
devices=${SOAK_DEVICES:-32}
soak=$root/bench/soak

need_packages python3-websocket
need_binaries "$velmorapi" "$velmorsim" "$democircle"
make_database
start_service # makes the schema and the admin
stop_service

mkdir -p "$work/rings"
echo "starting $circles rings of $devices devices in one velmorsim" >&2
for id in $("$py" "$here/rings.py" "$work/rings" "$circles" "$devices" --latency 2ms --control \
  --sim "$work/sim.json"); do
  store_ring "$work/rings/$id.json" "$id"
done
start_sim --rings "$work/sim.json" all
start_service
token=$(login)
echo "waiting for every circle's search to end" >&2
"$py" "$here/wait_scheme.py" "$api" "$token" "$circles" "$devices" 900

csv=${SOAK_CSV:-$work/soak.csv}
since=$(sql -tAc "SELECT now()")
echo "soak of ${seconds} s from $(date -u +%FT%TZ): $circles circles x $devices devices, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$py" "$soak/soak_driver.py" run "ws://127.0.0.1:$api_port/v1/ws/events/$token" "$work/rings" \
  "$api_pid" "$seconds" "$sample" "$csv" "$work/counts.json"
stored=$(sql -tAc "SELECT count(*) FROM events WHERE port_id = 0 AND type IN ('alarm', 'normal state') AND timestamp >= '$since'")
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
"$py" "$soak/soak_driver.py" report "$csv" "$work/counts.json" "$stored" "$warmup"
