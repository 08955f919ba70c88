#!/usr/bin/env bash
# Installs, upgrades, removes and purges the package in a throw-away root: a
# copy-on-write view of this host (overlay on a tmpfs) in a private mount
# namespace, so nothing reaches the real system and everything goes when the
# namespace ends. A fake systemctl records what the maintainer scripts ask of
# the service manager. Exits 77 where the root cannot be made.
# usage: deb_root.sh DEB NEXT_DEB SCRATCH   (NEXT_DEB: the same with a higher version)
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "${VELMOR_IN_ROOT:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: the throw-away root needs root"; exit 77; }
  unshare --mount true 2>/dev/null || { echo "SKIP: no private mount namespace"; exit 77; }
  VELMOR_IN_ROOT=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

deb=$1
next=$2
scratch=$3
mount -t tmpfs tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root" ||
  { echo "SKIP: no overlay file system"; exit 77; }
r=$scratch/root
mount --bind /dev "$r/dev"
mount -t proc proc "$r/proc"
mount -t tmpfs tmpfs "$r/run"
mount -t tmpfs tmpfs "$r/tmp"

# The service manager "runs": the fake answers is-enabled from the unit's
# link, calls the service inactive, hands the offline preset (first enabling)
# to the real systemctl, and logs every other request.
mkdir -p "$r/run/systemd/system"
rm -f "$r/usr/sbin/policy-rc.d"  # containers forbid starting services; a host does not
mv "$r/usr/bin/systemctl" "$r/usr/bin/systemctl.real"
cat >"$r/usr/bin/systemctl" <<'FAKE'
#!/bin/sh
for a in "$@"; do
  case "$a" in
    is-enabled) for unit; do :; done
                [ -L "/etc/systemd/system/multi-user.target.wants/$unit" ] &&
                  echo enabled || echo disabled; exit 0 ;;
    is-active) exit 3 ;;
    preset) exec /usr/bin/systemctl.real "$@" ;;
    daemon-reload) exit 0 ;;
    -*) ;;
    *) echo "$a" >>/run/systemctl.log; exit 0 ;;
  esac
done
FAKE
chmod 0755 "$r/usr/bin/systemctl"

# Dependencies are forced: the host need not have them all (lm-sensors).
dpkg_root() { dpkg --root="$r" --force-depends --path-exclude='/usr/share/doc/*' "$@" >"$scratch/dpkg.log" 2>&1 ||
                { cat "$scratch/dpkg.log" >&2; fail "dpkg $*"; }; }
# One dpkg step, then what its scripts asked of the service manager.
step() { rm -f "$r/run/systemctl.log"; touch "$r/run/systemctl.log"; dpkg_root "$@"; }
expect_asked() {
  local got
  got=$(tr '\n' ' ' <"$r/run/systemctl.log" | sed 's/ $//')
  [ "$got" = "$1" ] || fail "$2: asked systemctl '$got', want '$1'"
}
# Owner of a path in the root, named from the root's own user table.
owner() { local uid; uid=$(stat -c %u "$r$1"); awk -F: -v u="$uid" '$3 == u { print $1 }' "$r/etc/passwd"; }

version=$(dpkg-deb -f "$deb" Version)
next_version=$(dpkg-deb -f "$next" Version)
wants=/etc/systemd/system/multi-user.target.wants/velmorapi.service
watch_wants=/etc/systemd/system/multi-user.target.wants/velmorapi-unit.path

# First installation, on a host that leaves documentation out: the
# configuration is written from the template, the service enabled and started.
step -i "$deb"
expect_asked "start" "first installation"
grep -q '^velmor:' "$r/etc/passwd" || fail "no user velmor"
conf=/etc/velmorapi/velmorapi.toml
{ [ -f "$r$conf" ] && [ ! -L "$r$conf" ]; } || fail "no configuration"
[ "$(owner $conf) $(stat -c %a "$r$conf")" = "velmor 600" ] || fail "configuration owner or mode"
grep -q '^secret = "[0-9a-f]\{64\}"$' "$r$conf" || fail "no random secret"
grep -q CHANGE-ME "$r$conf" && fail "placeholder left in the configuration"
[ "$(readlink "$r/opt/velmor/velmorapi")" = "/opt/velmor/velmorapi-v$version" ] || fail "program link"
[ "$(owner /opt/velmor/frontend/index.html)" = velmor ] || fail "front-end not the service's"
[ -e "$r/etc/systemd/system/velmorapi.service" ] && fail "the service got a unit copy of its own"
[ -L "$r$wants" ] || fail "not enabled"
[ -L "$r$watch_wants" ] || fail "the unit install watch not enabled"
[ -e "$r/usr/share/doc/velmorapi/README.md" ] && fail "documentation not excluded: the test proves nothing"

# What a careless or hostile service may leave in the folders it owns: links
# where the package has a folder, to a file of root, or as its configuration.
mkdir -p "$r/srv/elsewhere"
rm -rf "$r/opt/velmor/frontend"
ln -s /srv/elsewhere "$r/opt/velmor/frontend"
ln -s /etc/shadow "$r/opt/velmor/shadow"
rm "$r$conf"
ln -s /etc/planted "$r$conf"
# A unit copy that an earlier version gave the service.
cp "$r/lib/systemd/system/velmorapi.service" "$r/etc/systemd/system/velmorapi.service"
chown "$(awk -F: '$1 == "velmor" { print $3 }' "$r/etc/passwd")" "$r/etc/systemd/system/velmorapi.service"
# The administrator stopped and disabled the service.
rm -f "$r$wants"
step -i "$next"
expect_asked "try-restart" "upgrade of a stopped service"
[ -z "$(ls -A "$r/srv/elsewhere")" ] || fail "the upgrade wrote through a link: $(ls -A "$r/srv/elsewhere")"
{ [ -d "$r/opt/velmor/frontend" ] && [ ! -L "$r/opt/velmor/frontend" ]; } || fail "front-end folder not restored"
[ -f "$r/opt/velmor/frontend/index.html" ] || fail "front-end not unpacked"
[ "$(owner /etc/shadow)" = root ] || fail "/etc/shadow given to the service"
[ -e "$r/etc/systemd/system/velmorapi.service" ] && fail "the service's own unit copy kept"
[ -e "$r/etc/planted" ] && fail "configuration written through a link"
[ -L "$r$wants" ] && fail "the upgrade enabled a disabled service"
[ "$(readlink "$r/opt/velmor/velmorapi")" = "/opt/velmor/velmorapi-v$next_version" ] || fail "program link after upgrade"

# The same version again restarts nothing.
step -i "$next"
expect_asked "" "reinstallation of the same version"

# The administrator enables it again, then removes the package.
ln -s /lib/systemd/system/velmorapi.service "$r$wants"
step -r velmorapi
expect_asked "stop" "removal"
[ -e "$r/opt/velmor/velmorapi" ] || [ -L "$r/opt/velmor/velmorapi" ] && fail "program link left after removal"
[ -e "$r/etc/systemd/system/velmorapi.service" ] && fail "unit copy left after removal"
[ -L "$r$conf" ] || fail "removal dropped the configuration"

# Installing again after a removal starts the service again.
step -i "$next"
expect_asked "start" "installation after a removal"

step --purge velmorapi
expect_asked "stop" "purge"
for left in /etc/velmorapi /opt/velmor /var/lib/systemd/deb-systemd-helper-enabled/velmorapi.service.dsh-also \
            /var/lib/systemd/deb-systemd-helper-enabled/velmorapi-unit.path.dsh-also "$watch_wants"; do
  [ -e "$r$left" ] && fail "$left left after purge"
done
dpkg-query --admindir="$r/var/lib/dpkg" -W velmorapi >/dev/null 2>&1 && fail "package still known after purge"
echo "throw-away root ok: installed $version, upgraded to $next_version, removed, purged"
