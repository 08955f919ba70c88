#!/usr/bin/env bash
# Every benchmark in sequence, on a machine left quiet meanwhile, into one
# report: docs/performance.md gets the date, commit and machine, a table of
# every figure that names its goal (each benchmark prints its own reference
# measured in the same run: nginx, the protocol's ceiling, one ring alone),
# and each benchmark's whole output.
#   bench/run.sh            the full run (about 25 minutes)
#   BENCH_QUICK=1 bench/run.sh   shorter runs of each (under 5 minutes)
# Builds the release binaries and benchmarks, starts the project's PostgreSQL
# cluster when it is not running, and stops only what it started.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
quick=${BENCH_QUICK:-0}
out=${BENCH_REPORT:-$root/docs/performance.md}
work=$(mktemp -d)
trap 'rm -rf "$work"; [ -n "${started_pg:-}" ] && bash scripts/pg.sh stop' EXIT

bash scripts/deps.sh
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake --preset release -DBUILD_TESTING=ON >/dev/null
cmake --build --preset release --target velmorapi velmorsim democircle link_bench runtime_bench \
  scheme_json_bench >/dev/null
if ! bash scripts/pg.sh status >/dev/null 2>&1; then
  bash scripts/pg.sh start >/dev/null
  started_pg=1
fi
export VELMOR_TEST_DSN
VELMOR_TEST_DSN=$(bash scripts/pg.sh dsn)
b=build/release/bench
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# name | command, full run | command, quick run
runs=(
  "link engine|$b/converter/link_bench --seconds 10|$b/converter/link_bench --seconds 3 --sessions 50"
  "velmorsim: 64 rings x 32 devices in one process|bench/sim/rings_cpu.py --seconds 60|bench/sim/rings_cpu.py --seconds 15"
  "64 rings x 32 devices|$b/runtime/runtime_bench --circles 64 --devices 32 --seconds 120|$b/runtime/runtime_bench --circles 64 --devices 32 --seconds 30"
  "site: 1 s time-out, silent devices, discovery|$b/runtime/runtime_bench --circles 16 --devices 32 --seconds 120 --timeout 1000 --silent 2 --discovery|$b/runtime/runtime_bench --circles 8 --devices 32 --seconds 30 --timeout 1000 --silent 2 --discovery"
  "scheme text|$b/types/scheme_json_bench|$b/types/scheme_json_bench --benchmark_min_time=0.2"
  "GET /v1/scheme against nginx|bench/http/scheme.sh|env BENCH_DURATION=5s bench/http/scheme.sh"
  "/health and /version against nginx|bench/http/run.sh|env BENCH_DURATION=4s bench/http/run.sh"
  "alarm to stream|bench/http/alarm_latency.sh|env BENCH_ALARMS=60 bench/http/alarm_latency.sh"
  "event export|bench/http/events_export.sh|env BENCH_EVENTS=20000 bench/http/events_export.sh"
  "hostile clients|bench/http/hostile.sh|bench/http/hostile.sh"
)

i=0
for run in "${runs[@]}"; do
  IFS='|' read -r name full short <<<"$run"
  cmd=$full
  [ "$quick" = 1 ] && cmd=$short
  i=$((i + 1))
  echo "== $name: $cmd" >&2
  start=$(date +%s)
  status=0
  # shellcheck disable=SC2086 # the command line is split on purpose
  $cmd >"$work/$i.out" 2>"$work/$i.err" || status=$?
  printf '%s\n%s\n%s\n%s\n' "$name" "$cmd" "$status" "$(($(date +%s) - start))" >"$work/$i.meta"
  grep -i 'goal' "$work/$i.out" >&2 || true
done

{
  echo "# Performance"
  echo
  echo "Written by \`bench/run.sh\`$([ "$quick" = 1 ] && echo ' (BENCH_QUICK=1: shortened runs)'): every"
  echo "benchmark of \`bench/\` in sequence, each with its reference measured in the same run."
  echo
  echo "- Date: $(date -u +%Y-%m-%dT%H:%MZ)"
  echo "- Commit: $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- . ":(exclude)$out" 2>/dev/null || echo ' (with local changes)')"
  echo "- Machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)"
  echo "- Load average before the first benchmark: $load_before"
  echo
  echo "## Figures against their goals"
  echo
  echo "| Benchmark | Figure, goal and reference as printed |"
  echo "|---|---|"
  for ((n = 1; n <= i; n++)); do
    name=$(sed -n 1p "$work/$n.meta")
    status=$(sed -n 3p "$work/$n.meta")
    if [ "$status" != 0 ]; then
      echo "| $name | failed (exit $status), see below |"
      continue
    fi
    # A benchmark that names no goal (a reference alone) has no row here.
    { grep -i 'goal' "$work/$n.out" || true; } | sed 's/|/\\|/g' | while IFS= read -r line; do
      echo "| $name | $line |"
    done
  done
  for ((n = 1; n <= i; n++)); do
    echo
    echo "## $(sed -n 1p "$work/$n.meta")"
    echo
    echo "\`$(sed -n 2p "$work/$n.meta")\`: exit $(sed -n 3p "$work/$n.meta") after $(sed -n 4p "$work/$n.meta") s"
    echo
    echo '```'
    cat "$work/$n.out"
    [ "$(sed -n 3p "$work/$n.meta")" = 0 ] || tail -20 "$work/$n.err"
    echo '```'
  done
} >"$out"
echo "report written to $out" >&2
