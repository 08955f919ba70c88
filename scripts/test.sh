#!/usr/bin/env bash
# Sets up everything the tests need, builds, runs the whole suite, and stops
# what it started. PRESET=dev runs it under ASan+UBSan; the default is release.
# Extra arguments go to ctest (for example -L pg, or -LE pg to skip the database).
# The release run ends with the page's tests (vitest, type check, scripts/e2e.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
preset=${PRESET:-release}

bash scripts/deps.sh
bash scripts/format.sh check
# Let ccache reuse objects across checkouts in other folders (CI clones afresh).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake --preset "$preset" -DBUILD_TESTING=ON >/dev/null
cmake --build --preset "$preset"

bash scripts/pg.sh start
trap 'bash scripts/pg.sh stop' EXIT
export VELMOR_TEST_DSN
VELMOR_TEST_DSN=$(bash scripts/pg.sh dsn)

# Suites that take minutes (label slow: the package, the fault storms) run once,
# in the release run; the sanitizer run leaves them out.
labels=()
[ "$preset" = dev ] && labels=(-LE slow)
ctest --preset "$preset" -j2 --timeout 300 "${labels[@]}" "$@"

# The page: its unit tests, the type check, then the browser tests. The
# sanitizer run leaves them out: the same page against slower binaries would
# add minutes and test nothing new.
if [ "$preset" = release ]; then
  bash scripts/web.sh
  (cd web && npm test && npm run check)
  bash scripts/e2e.sh
fi
