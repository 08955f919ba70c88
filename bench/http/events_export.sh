#!/usr/bin/env bash
# GET /v1/events over 100,000 stored events, as JSON and as the CSV download,
# each from a freshly started service: the answer's size, the time of a first
# and a second request, and how far the service's peak resident memory
# (VmHWM, reset before the request) rises above its resident memory before,
# against the answer's size (goal: less than twice the size).
#   bench/http/events_export.sh [velmorapi]
# The binary may also be given as VELMORAPI; BENCH_EVENTS sets the number of
# events. Needs the project's PostgreSQL cluster (scripts/pg.sh start); works
# in a database of its own, dropped at the end. Everything it starts it stops
# by pid.
VELMORAPI=${1:-${VELMORAPI:-}}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

events=${BENCH_EVENTS:-100000}

need_binaries "$velmorapi"
make_database
start_service # makes the schema and the admin
stop_service

# Events as polling writes them: 64 circles of 32 devices, every kind, with
# and without a port, one every 7 s back from now.
sql <<SQL
INSERT INTO events (timestamp, type, circle_id, device_id, port_id, message, device_type,
                    device_description, device_tag)
SELECT now() - g * interval '7 seconds',
       (ARRAY['alarm', 'normal state', 'fault', 'normal state', 'device missing',
              'device found'])[g % 6 + 1],
       'c' || lpad((g % 64 + 1)::text, 2, '0'),
       g % 32 + 1,
       CASE WHEN g % 6 < 4 THEN g % 4 END,
       (ARRAY['Alarm state', 'Normal state after alarm', 'Fault state',
              'Normal state after fault', 'Unable to update device status',
              'Device found'])[g % 6 + 1],
       'Velmor-S1', 'S' || (g % 4 + 1), ''
FROM generate_series(1, $events) AS g;
ANALYZE events;
SQL

echo "$events events stored; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-5s %12s %9s %9s %10s %11s %8s\n' \
  format answer_MB first_s second_s rss_MB peak_gain_MB gain/size
for format in json csv; do
  query="lang=en"
  [ "$format" = csv ] && query="type=csv&lang=en"
  start_service
  token=$(login)
  sleep 1 # let start-up work settle
  rss=$(status_kb "$api_pid" VmRSS)
  # Peak memory counts from here (writing 5 resets VmHWM to VmRSS).
  echo 5 > "/proc/$api_pid/clear_refs"
  read -r size first < <(curl -fs -H "Authorization: Bearer $token" "$api/v1/events?$query" \
    -o "$work/events.$format" -w '%{size_download} %{time_total}\n')
  peak=$(status_kb "$api_pid" VmHWM)
  second=$(curl -fs -o /dev/null -w '%{time_total}' -H "Authorization: Bearer $token" \
    "$api/v1/events?$query")
  stop_service
  awk -v f="$format" -v size="$size" -v t1="$first" -v t2="$second" -v rss="$rss" -v peak="$peak" \
    'BEGIN {gain = (peak - rss) * 1024
      printf "%-5s %12.1f %9.2f %9.2f %10.1f %11.1f %8.2f\n",
        f, size / 1048576, t1, t2, rss / 1024, gain / 1048576, gain / size}'
done
rows=$("$py" -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["events"]))' "$work/events.json")
lines=$(($(wc -l < "$work/events.csv") - 1))
echo "events in the answers: JSON $rows, CSV $lines; goal: gain/size below 2"
