#!/usr/bin/env bash
# GET /v1/scheme of 64 circles of 32 devices (velmorsim rings on loopback,
# device latency 2 ms, status polled every 2 s) with the admin's token. Prints
# the answer's size, the time and service CPU of single GETs, then wrk runs
# (16 keep-alive connections, 10 s) against nginx serving the same bytes
# (saved from one answer) and against the service in the same run: requests
# per second, 99th percentile latency, the ratio to nginx, and the service's
# CPU per answer, as measured and less what polling alone uses (/proc/PID/stat).
#   bench/http/scheme.sh [velmorapi [velmorsim [democircle]]]
# The binaries may also be given as VELMORAPI, VELMORSIM, DEMOCIRCLE.
# Needs the project's PostgreSQL cluster (scripts/pg.sh start); works in a
# database of its own, dropped at the end. Everything it starts it stops by pid.
VELMORAPI=${1:-${VELMORAPI:-}} VELMORSIM=${2:-${VELMORSIM:-}} DEMOCIRCLE=${3:-${DEMOCIRCLE:-}}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

circles=${BENCH_CIRCLES:-64}
devices=${BENCH_DEVICES:-32}
duration=${BENCH_DURATION:-10s}
connections=16

need_packages wrk nginx-light
need_binaries "$velmorapi" "$velmorsim" "$democircle"
make_database
start_service # makes the schema and the admin
stop_service

mkdir -p "$work/rings"
echo "starting $circles rings of $devices devices in one velmorsim" >&2
for id in $("$py" "$here/rings.py" "$work/rings" "$circles" "$devices" --latency 2ms \
  --sim "$work/sim.json"); do
  store_ring "$work/rings/$id.json" "$id"
done
start_sim --rings "$work/sim.json" all
start_service
token=$(login)
auth="Authorization: Bearer $token"
echo "waiting for every circle's search to end" >&2
"$py" "$here/wait_scheme.py" "$api" "$token" "$circles" "$devices" 300

mkdir -p "$work/www/v1"
curl -fs -H "$auth" "$api/v1/scheme" -o "$work/www/v1/scheme"
size=$(stat -c %s "$work/www/v1/scheme")

nginx_port=$(free_ports 1)
cat > "$work/nginx.conf" <<CONF
daemon off;
user root;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location / { default_type application/json; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=("$!")
sleep 0.5

# requests/s, p99 in ms, requests and failed answers of one wrk run.
measure() {
  local out
  out=$(wrk -t2 -c"$connections" -d"$duration" --timeout 30s --latency -H "$auth" "$1")
  awk '
    /^Requests\/sec:/ {rps = $2}
    / requests in / {n = $1}
    /Non-2xx/ {bad += $NF}
    /Socket errors/ {gsub(/[^0-9 ]/, ""); for (i = 1; i <= NF; i++) bad += $i}
    $1 == "99%" {v = $2
      if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms/, "", v)}
      else if (v ~ /s$/) {sub(/s/, "", v); v *= 1000}
      p99 = v}
    END {if (p99 == "" || n == 0) p99 = "-"; printf "%s %s %d %d\n", rps + 0, p99, n, bad}' <<<"$out"
}

now() { date +%s.%N; }

# Service CPU seconds per wall second since the pair "CPU WALL" given.
cpu_rate() { awk -v c0="$1" -v t0="$2" -v c1="$(cpu_seconds "$api_pid")" -v t1="$(now)" \
  'BEGIN {printf "%.4f\n", (c1 - c0) / (t1 - t0)}'; }

# What polling alone costs, to tell it from the answers' cost.
c0=$(cpu_seconds "$api_pid") t0=$(now)
sleep 5
idle=$(cpu_rate "$c0" "$t0")

# One answer at a time: its time and its CPU.
single=3
c0=$(cpu_seconds "$api_pid") t0=$(now)
times=$(for _ in $(seq "$single"); do
  curl -fs -o /dev/null -w '%{time_total}\n' -H "$auth" "$api/v1/scheme"
done | sort -n | paste -sd' ')
c1=$(cpu_seconds "$api_pid") t1=$(now)
single_cpu=$(awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v idle="$idle" -v n="$single" \
  'BEGIN {printf "%.1f ms, %.1f ms less polling", (c1 - c0) * 1000 / n, (c1 - c0 - idle * (t1 - t0)) * 1000 / n}')

# nginx first: the service goes on with answers wrk gave up on.
read -r ngx_rps ngx_p99 ngx_n ngx_bad < <(measure "http://127.0.0.1:$nginx_port/v1/scheme")
rss=$(status_kb "$api_pid" VmRSS)
echo 5 > "/proc/$api_pid/clear_refs" # VmHWM counts from here
c0=$(cpu_seconds "$api_pid") t0=$(now)
read -r api_rps api_p99 api_n api_bad < <(measure "$api/v1/scheme")
c1=$(cpu_seconds "$api_pid") t1=$(now)
peak=$(status_kb "$api_pid" VmHWM)

printf 'scheme: %d circles x %d devices, answer %d bytes; load average %s\n' \
  "$circles" "$devices" "$size" "$(cut -d' ' -f1-3 /proc/loadavg)"
awk -v idle="$idle" 'BEGIN {printf "service CPU while only polling: %.1f%% of a core\n", idle * 100}'
echo "one GET at a time ($single): ${times// /, } s; service CPU per request $single_cpu"
echo "wrk, $connections connections, $duration:"
printf '  %-10s %10s %10s %9s %8s\n' server req/s p99_ms answers failed
printf '  %-10s %10s %10s %9s %8s\n' nginx "$ngx_rps" "$ngx_p99" "$ngx_n" "$ngx_bad"
printf '  %-10s %10s %10s %9s %8s\n' velmorapi "$api_rps" "$api_p99" "$api_n" "$api_bad"
awk -v a="$api_rps" -v n="$ngx_rps" -v req="$api_n" -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" \
  -v idle="$idle" 'BEGIN {
    printf "ratio to nginx: %.3f (goal >= 0.50)\n", a / n
    cpu = c1 - c0
    printf "service CPU during wrk: %.1f s in %.1f s", cpu, t1 - t0
    if (req > 0) printf ", %.1f ms per answer, %.1f ms less polling", cpu * 1000 / req,
      (cpu - idle * (t1 - t0)) * 1000 / req
    printf "\n"}'
echo "service resident memory: $((rss / 1024)) MB before wrk, peak $((peak / 1024)) MB during it"
