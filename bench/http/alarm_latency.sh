#!/usr/bin/env bash
# An alarm raised in velmorsim until its event arrives on an open
# /v1/ws/events/{token} stream: one ring of 8 devices (latency 2 ms, status
# polled every 2 s), 1,000 changes, alarms raised and cleared in turn. Prints
# p50 and p99 of the latency against the goal of status period + 50 ms.
#   bench/http/alarm_latency.sh [velmorapi [velmorsim [democircle]]]
# The binaries may also be given as VELMORAPI, VELMORSIM, DEMOCIRCLE;
# BENCH_ALARMS sets the number of changes, BENCH_SEARCH_PERIOD the period of
# the circle's search for new devices (default 60s as democircle stores it;
# 0 turns it off, which leaves polling alone on the line).
# Needs the project's PostgreSQL cluster (scripts/pg.sh start); works in a
# database of its own, dropped at the end. Everything it starts it stops by pid.
VELMORAPI=${1:-${VELMORAPI:-}} VELMORSIM=${2:-${VELMORSIM:-}} DEMOCIRCLE=${3:-${DEMOCIRCLE:-}}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

devices=8
alarms=${BENCH_ALARMS:-1000}
search_period=${BENCH_SEARCH_PERIOD:-60s}
status_period=2

need_packages python3-websocket
need_binaries "$velmorapi" "$velmorsim" "$democircle"
make_database
start_service # makes the schema and the admin
stop_service

mkdir -p "$work/rings"
id=$("$py" "$here/rings.py" "$work/rings" 1 "$devices" --latency 2ms --models S1 --control)
store_ring "$work/rings/$id.json" "$id"
search_ns=$("$py" -c '
import re, sys
units = {"ms": 10**6, "s": 10**9, "m": 60 * 10**9}
m = re.fullmatch(r"(\d+)(ms|s|m)?", sys.argv[1])
print(int(m[1]) * units[m[2] or "s"])' "$search_period")
sql -c "UPDATE circles SET update_period = $search_ns WHERE id = '$id'"
start_sim "$work/rings/$id.json" "$id"
start_service
token=$(login)
"$py" "$here/wait_scheme.py" "$api" "$token" 1 "$devices" 120
control=$("$py" -c 'import json, sys; print(json.load(open(sys.argv[1]))["control"])' "$work/rings/$id.json")

echo "one ring of $devices devices, search period $search_period; load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$py" "$here/alarm_latency.py" "ws://127.0.0.1:$api_port/v1/ws/events/$token" "$control" \
  "$(seq -s, 1 "$devices")" "$alarms" "$status_period"
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
