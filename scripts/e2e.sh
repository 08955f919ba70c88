#!/usr/bin/env bash
# Runs the browser tests (web/e2e, Playwright driving Debian's chromium)
# against the release binaries, a velmorsim ring and a fresh database of the
# private cluster, which must be running (scripts/pg.sh start). Builds the
# page first when web/ changed. Arguments name the test files; the default
# is the functional suite (latency.e2e.ts prints the alarm-to-feed figure).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/web.sh
export VELMOR_BIN="$root/build/release/src/cmd/velmorapi/velmorapi"
export VELMORSIM_BIN="$root/build/release/tools/velmorsim/velmorsim"
export VELMOR_WEB_STATIC="${VELMOR_WEB_STATIC:-$root/build/web/static}"
export VELMOR_WEB_DOCS="${VELMOR_WEB_DOCS:-$root/build/web/swagger}"
export VELMOR_TEST_DSN="${VELMOR_TEST_DSN:-$(bash scripts/pg.sh dsn)}"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
for bin in "$VELMOR_BIN" "$VELMORSIM_BIN"; do
  [ -x "$bin" ] || { echo "e2e: $bin is missing; build the release preset first" >&2; exit 1; }
done
# Free ports for the service, the circle's two ports (on the converter's own
# loopback address) and velmorsim's control socket.
read -r VELMOR_E2E_PORT VELMOR_E2E_SIM_PORT_1 VELMOR_E2E_SIM_PORT_2 VELMOR_E2E_SIM_CONTROL < <(
  python3 - <<'PY'
import socket
held = []
for host in ("127.0.0.1", "127.0.0.73", "127.0.0.73", "127.0.0.1"):
    s = socket.socket()
    s.bind((host, 0))
    held.append(s)
print(*(s.getsockname()[1] for s in held))
PY
)
export VELMOR_E2E_PORT VELMOR_E2E_SIM_PORT_1 VELMOR_E2E_SIM_PORT_2 VELMOR_E2E_SIM_CONTROL
cd web
if [ $# -eq 0 ]; then set -- page.e2e.ts console.e2e.ts alarms.e2e.ts commands.e2e.ts history.e2e.ts device.e2e.ts feed.e2e.ts link.e2e.ts; fi
npx playwright test "$@"
