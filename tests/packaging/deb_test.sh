#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks it: its files and
# their hardening, its maintainer scripts and unit, lintian, and an install,
# upgrade and purge in a throw-away root (deb_root.sh).
# usage: deb_test.sh BUILD_DIR VERSION
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
pack() { (cd "$build" && cpack -G DEB -B "$work/out" --config CPackConfig.cmake) >"$work/cpack.log" 2>&1; }

# Without the operator page the package is refused, naming the way to build it.
mkdir -p "$work/noweb"
VELMOR_WEB_DIR=$work/noweb pack && fail "packed without the operator page"
grep -q 'scripts/web.sh' "$work/cpack.log" || { cat "$work/cpack.log" >&2; fail "no hint at scripts/web.sh"; }

# A stand-in page, so the test does not need Node.js.
web=$work/web
mkdir -p "$web/static/assets" "$web/swagger/docs"
echo '<title>page</title>' >"$web/static/index.html"
echo 'x' >"$web/static/assets/app.js"
echo "stamp" >"$web/static/.source-hash"
echo '<title>docs</title>' >"$web/swagger/docs/index.html"
VELMOR_WEB_DIR=$web pack || { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/out/velmorapi_"$version"_*.deb) || fail "no package velmorapi_${version}_*.deb"

root="$work/root"
dpkg-deb -x "$deb" "$root"
program=$root/opt/velmor/velmorapi-v$version
for f in opt/velmor/velmorapi-v"$version" lib/systemd/system/velmorapi.service \
         lib/systemd/system/velmorapi-unit.path lib/systemd/system/velmorapi-unit.service \
         usr/share/polkit-1/rules.d/velmorapi.rules usr/share/velmorapi/velmorapi.toml.example \
         usr/share/doc/velmorapi/README.md opt/velmor/frontend/index.html opt/velmor/frontend/assets/app.js \
         opt/velmor/docs/docs/index.html; do
  [ -f "$root/$f" ] || fail "missing /$f"
done
[ -e "$root/opt/velmor/frontend/.source-hash" ] && fail "the page's build stamp is packed"
[ -x "$program" ] || fail "program not executable"
[ -x "$root/usr/lib/velmorapi/velmorapi-unit-install" ] || fail "unit install step not executable"
"$program" -h >/dev/null 2>&1 || fail "program -h"

# The program ships stripped and hardened: each check is a readelf view and
# what must (+) or must not (-) show in it.
while IFS=';' read -r view sign pattern what; do
  readelf -W "$view" "$program" >"$work/elf" 2>/dev/null || fail "readelf $view"
  if [ "$sign" = + ]; then
    grep -Eq "$pattern" "$work/elf" || fail "program: $what"
  else
    grep -Eq "$pattern" "$work/elf" && fail "program: $what"
  fi
done <<'CHECKS'
-S;-;\.debug_;debug information left in (not stripped)
-S;-;\.symtab;symbol table left in (not stripped)
-l;+;GNU_RELRO;no read-only relocations (-z relro)
-d;+;BIND_NOW|FLAGS_1.*NOW;no immediate binding (-z now)
--dyn-syms;+;__stack_chk_fail;no stack protector
--dyn-syms;+;__[a-z_]+_chk@;no fortified functions (_FORTIFY_SOURCE)
CHECKS
[ "$(stat -c %s "$program")" -lt $((64 << 20)) ] || fail "program is $(stat -c %s "$program") bytes"

dpkg-deb -e "$deb" "$work/control"
for dep in adduser lm-sensors; do
  grep -Eq "^Depends:.*\b$dep\b" "$work/control/control" || fail "Depends lacks $dep"
done
for s in postinst prerm postrm; do
  [ -x "$work/control/$s" ] || fail "$s missing or not executable"
  sh -n "$work/control/$s" || fail "$s syntax"
done
grep -qx "version=\"$version\"" "$work/control/postinst" || fail "postinst does not link this version"

# The example configuration names the installed directories.
grep -q '^static_destination = "/opt/velmor/frontend"' "$root/usr/share/velmorapi/velmorapi.toml.example" ||
  fail "example configuration"
grep -q '^systemd_directory = "/var/lib/velmorapi/unit"' "$root/usr/share/velmorapi/velmorapi.toml.example" ||
  fail "example configuration stages units outside the watched folder"

# The unit as installed, with the program path pointing into the throw-away root.
unit_dir="$work/unit"
mkdir -p "$unit_dir"
sed "s|^ExecStart=/opt/velmor/velmorapi|ExecStart=$program|" \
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

# Lintian: every tag it still finds is overridden, with a reason, in
# packaging/debian/lintian-overrides (shipped in the package).
command -v lintian >/dev/null || fail "lintian not installed (bash scripts/deps.sh)"
lintian --allow-root --fail-on error,warning,info --info --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian"; }
grep -v '^N: ' "$work/lintian.log" | grep -q . && { cat "$work/lintian.log" >&2; fail "lintian tags"; }

# The same package one version on, for the upgrade.
dpkg-deb -R "$deb" "$work/next"
next_version=$version.1
mv "$work/next/opt/velmor/velmorapi-v$version" "$work/next/opt/velmor/velmorapi-v$next_version"
sed -i "s/^Version: .*/Version: $next_version/" "$work/next/DEBIAN/control"
sed -i "s/^version=\".*\"/version=\"$next_version\"/" "$work/next/DEBIAN/postinst"
(cd "$work/next" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | xargs -0 md5sum >DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$work/next" "$work/next.deb" >/dev/null

mkdir "$work/scratch"
status=0
bash "$here/deb_root.sh" "$deb" "$work/next.deb" "$work/scratch" || status=$?
[ "$status" -eq 0 ] || exit "$status"
echo "deb package ok: $(basename "$deb")"
