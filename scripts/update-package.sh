#!/usr/bin/env bash
# Builds the update packages that a running velmorapi installs through its
# update endpoint, from a build tree:
#   velmorapi-v<version>.zip   program, VERSION, docs/, frontend/, velmorapi.service
#   velmorapi-v<version>.gz    the program alone (older form)
# With --sign KEY (an Ed25519 private key in PEM), each package ends with a
# detached signature of its bytes and its file name, which services with
# api.update_public_key check: a signed package keeps its name.
# The page and the API documentation must have been built (scripts/web.sh).
#
# usage: scripts/update-package.sh [--build DIR] [--out DIR] [--sign KEY] [--version V]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/release"
out=""
key=""
version=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --sign) key=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "update-package.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
out=${out:-$build/update}
exe="$build/src/cmd/velmorapi/velmorapi"
[ -x "$exe" ] || { echo "update-package.sh: no program at $exe (build the velmorapi target)" >&2; exit 1; }
if [ -z "$version" ]; then
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
fi
if ! [[ "$version" =~ ^[A-Za-z0-9._-]+$ ]]; then
  echo "update-package.sh: bad version '$version'" >&2
  exit 1
fi
"$exe" -h >/dev/null 2>&1 || { echo "update-package.sh: $exe -h fails" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/docs" "$stage/frontend" "$out"
printf '%s\n' "$version" >"$stage/VERSION"
install -m 0755 "$exe" "$stage/velmorapi-v$version"
install -m 0644 "$root/packaging/velmorapi.service" "$stage/velmorapi.service"
web="${VELMOR_WEB_DIR:-$root/build/web}"   # scripts/web.sh builds the page and the documentation there
# A package without them would leave the service with no page.
[ -f "$web/static/index.html" ] || { echo "update-package.sh: no page at $web/static (run scripts/web.sh)" >&2; exit 1; }
[ -d "$web/swagger" ] || { echo "update-package.sh: no API documentation at $web/swagger (run scripts/web.sh)" >&2; exit 1; }
cp -R "$web/swagger/." "$stage/docs/"
cp -R "$web/static/." "$stage/frontend/"

zip="$out/velmorapi-v$version.zip"
gz="$out/velmorapi-v$version.gz"
rm -f "$zip" "$gz"
(cd "$stage" && cmake -E tar cf "$zip" --format=zip VERSION "velmorapi-v$version" docs frontend velmorapi.service)
gzip -9 -n -c "$exe" >"$gz"

if [ -n "$key" ]; then
  for pkg in "$zip" "$gz"; do
    { cat "$pkg"; printf '\n%s' "$(basename "$pkg")"; } >"$stage/message"
    openssl pkeyutl -sign -inkey "$key" -rawin -in "$stage/message" -out "$stage/sig"
    [ "$(stat -c %s "$stage/sig")" -eq 64 ] || { echo "update-package.sh: $key is not an Ed25519 key" >&2; exit 1; }
    cat "$stage/sig" >>"$pkg"
    printf 'velmorapi-sig-v2' >>"$pkg"
  done
fi
echo "$zip"
echo "$gz"
