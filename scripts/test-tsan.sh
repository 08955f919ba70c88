#!/usr/bin/env bash
# The threaded parts under ThreadSanitizer: the link (converter, serial), the
# runtime (processors, e2e runtime), the event bus, WebSocket and the API.
# Builds only those test programs (nice'd, build/tsan) and runs only their
# tests. Too slow for CI; run it by hand after touching locks or workers.
# Every race report, of a test program or of a service it started, lands in
# build/tsan/reports; the run fails when one does. Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

targets=(
  converter_test converter_sim_test serial_test
  processors_circles_test processors_devices_test e2e_runtime_test
  events_test events_pg_test events_outage_test
  api_test api_pg_test endpoints_pg_test security_table_pg_test
)

bash scripts/deps.sh
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake --preset tsan -DBUILD_TESTING=ON >/dev/null
nice cmake --build --preset tsan --target "${targets[@]}" -j"${JOBS:-2}"

bash scripts/pg.sh start
trap 'bash scripts/pg.sh stop' EXIT
export VELMOR_TEST_DSN
VELMOR_TEST_DSN=$(bash scripts/pg.sh dsn)

# Only the tests of the programs above (gtest cases are named by case, not
# by program, so pick them by the program each one runs).
list=build/tsan/tsan-tests.txt
ctest --preset tsan --show-only=json-v1 | python3 -c '
import json, os, sys
wanted = set(sys.argv[1:])
for t in json.load(sys.stdin)["tests"]:
    if os.path.basename(t.get("command", [""])[0]) in wanted:
        print(t["name"])
' "${targets[@]}" >"$list"
echo "$(wc -l <"$list") tests under ThreadSanitizer"
regex="^($(sed 's/[][\.*^$+?(){}|/]/\\&/g' "$list" | paste -sd'|'))\$"

reports=build/tsan/reports
rm -rf "$reports"
mkdir -p "$reports"
status=0
ctest --preset tsan -j"${JOBS:-2}" --timeout 300 -R "$regex" "$@" || status=$?

if compgen -G "$reports/race*" >/dev/null; then
  echo "ThreadSanitizer reports:"
  grep -h "SUMMARY: ThreadSanitizer" "$reports"/race* | sort | uniq -c
  echo "(full reports in $reports)"
  status=1
fi
exit "$status"
