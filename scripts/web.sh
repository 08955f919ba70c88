#!/usr/bin/env bash
# Builds the operator page and the API documentation when web/ or the
# document changed since the last build. The C++ build does not need this.
#   VELMOR_WEB_STATIC  where the page goes   (default build/web/static)
#   VELMOR_WEB_DOCS    where /docs is served from (default build/web/swagger)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

export VELMOR_WEB_STATIC=${VELMOR_WEB_STATIC:-$root/build/web/static}
export VELMOR_WEB_DOCS=${VELMOR_WEB_DOCS:-$root/build/web/swagger}

node_major() { node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0; }
if ! command -v npm >/dev/null || [ "$(node_major)" -lt 20 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm >/dev/null
fi
if [ "$(node_major)" -lt 20 ]; then
  echo "web.sh: Node.js 20 or newer is needed (found $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi

# Everything the output depends on, and where it goes.
stamp="$VELMOR_WEB_STATIC/.source-hash"
hash=$( { find web docs/openapi.yaml scripts/web.sh \( -path web/node_modules -o -path web/test-results \
            -o -path web/playwright-report \) -prune -o -type f -print0 | sort -z | xargs -0 sha256sum
          echo "$VELMOR_WEB_STATIC $VELMOR_WEB_DOCS"; } | sha256sum | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$hash" ] && [ -f "$VELMOR_WEB_DOCS/docs/index.html" ]; then
  echo "web: up to date"
  exit 0
fi

cd web
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi
npm run build
echo "$hash" >"$stamp"
