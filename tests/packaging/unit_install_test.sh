#!/usr/bin/env bash
# packaging/velmorapi-unit-install: a staged unit is installed only when it
# keeps every line an update may not change.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
install_unit="$src/packaging/velmorapi-unit-install"
packaged="$src/packaging/velmorapi.service"
if [ "$(id -u)" != 0 ]; then
  echo "skipped: installs root-owned files"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
printf '#!/bin/sh\necho "$@" >>"%s/systemctl.log"\n' "$work" >"$work/bin/systemctl"
chmod +x "$work/bin/systemctl"
export PATH="$work/bin:$PATH"

failures=0
# case name, expected result (installed|refused), sed expression applied to the packaged unit
check() {
  local name=$1 want=$2 edit=$3
  local staged="$work/staged.service" installed="$work/installed.service"
  printf 'old\n' >"$installed"
  rm -f "$work/systemctl.log"
  sed -e "$edit" "$packaged" >"$staged"
  local got=refused
  if "$install_unit" "$staged" "$packaged" "$installed" >"$work/out" 2>&1; then
    got=installed
  fi
  local ok=1
  [ "$got" = "$want" ] || ok=0
  if [ "$want" = installed ]; then
    cmp -s "$staged" "$installed" || ok=0
    [ "$(stat -c %U:%a "$installed")" = root:644 ] || ok=0
    [ "$(cat "$work/systemctl.log" 2>/dev/null)" = daemon-reload ] || ok=0
  else
    [ "$(cat "$installed")" = old ] || ok=0
    [ ! -e "$work/systemctl.log" ] || ok=0
  fi
  if [ "$ok" = 1 ]; then
    echo "ok   $name"
  else
    echo "FAIL $name: want $want, got $got"; sed 's/^/     /' "$work/out"
    failures=$((failures + 1))
  fi
}

check "unchanged" installed ''
check "restart and limits changed, comments added" installed \
  's/^RestartSec=.*/RestartSec = 5/; s/^LimitNOFILE=.*/LimitNOFILE=32768/; 1i # new comment'
check "user root" refused 's/^User=.*/User=root/'
check "user with blanks around =" refused 's/^User=.*/User = root/'
check "command changed" refused 's|^ExecStart=.*|ExecStart=/tmp/evil|'
check "command added before start" refused '/^ExecStart=/i ExecStartPre=+/bin/sh -c id'
check "hardening line dropped" refused '/^NoNewPrivileges=/d'
check "capability added" refused 's/^CapabilityBoundingSet=.*/CapabilityBoundingSet=CAP_SYS_TIME CAP_SYS_ADMIN/'
check "dependency added" refused '/^Wants=/a Wants=rescue.target'
check "continued line" refused 's/^Restart=.*/Restart=always \\/'
check "section added" refused '$a [Socket]\nListenStream=80'

ln -s "$packaged" "$work/link.service"
if "$install_unit" "$work/link.service" "$packaged" "$work/installed.service" 2>/dev/null; then
  echo "FAIL a staged link is installed"; failures=$((failures + 1))
else
  echo "ok   staged link refused"
fi
[ "$failures" = 0 ]
