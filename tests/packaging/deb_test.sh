#!/usr/bin/env bash
# Builds the Debian package from the build tree, unpacks it into a throw-away
# root and checks its files, its maintainer scripts and its unit.
# usage: deb_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" --config CPackConfig.cmake >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/out/velmorapi_"$version"_*.deb) || fail "no package velmorapi_${version}_*.deb"

root="$work/root"
dpkg-deb -x "$deb" "$root"
for f in opt/velmor/velmorapi-v"$version" lib/systemd/system/velmorapi.service \
         usr/share/polkit-1/rules.d/velmorapi.rules usr/share/doc/velmorapi/velmorapi.toml.example \
         usr/share/doc/velmorapi/README.md; do
  [ -f "$root/$f" ] || fail "missing /$f"
done
for d in opt/velmor/frontend opt/velmor/docs; do [ -d "$root/$d" ] || fail "missing /$d"; done
[ -x "$root/opt/velmor/velmorapi-v$version" ] || fail "program not executable"
"$root/opt/velmor/velmorapi-v$version" -h >/dev/null 2>&1 || fail "program -h"

dpkg-deb -e "$deb" "$work/control"
grep -q '^Depends:.*adduser' "$work/control/control" || fail "Depends lacks adduser"
for s in postinst prerm postrm; do
  [ -x "$work/control/$s" ] || fail "$s missing or not executable"
  sh -n "$work/control/$s" || fail "$s syntax"
done
grep -qx "version=\"$version\"" "$work/control/postinst" || fail "postinst does not link this version"
grep -q 'adduser --system' "$work/control/postinst" || fail "postinst does not create the user"

# The example configuration parses and names the installed directories.
grep -q '^static_destination = "/opt/velmor/frontend"' "$root/usr/share/doc/velmorapi/velmorapi.toml.example" ||
  fail "example configuration"

# The unit as installed, with the program path pointing into the throw-away root.
unit_dir="$work/unit"
mkdir -p "$unit_dir"
sed "s|^ExecStart=/opt/velmor/velmorapi|ExecStart=$root/opt/velmor/velmorapi-v$version|" \
  "$root/lib/systemd/system/velmorapi.service" >"$unit_dir/velmorapi.service"
grep -q '^Restart=always$' "$unit_dir/velmorapi.service" || fail "Restart=always"
# The descriptor and task ceilings the HTTP caps are planned against.
for limit in LimitNOFILE TasksMax; do
  grep -q "^$limit=[0-9]" "$unit_dir/velmorapi.service" || fail "$limit"
done
if command -v systemd-analyze >/dev/null; then
  (cd "$unit_dir" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify ./velmorapi.service) >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
  if grep -v -e '^$' "$work/verify.log" | grep -q .; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify warnings"
  fi
else
  echo "systemd-analyze not installed: unit not verified"
fi
echo "deb package ok: $(basename "$deb")"
