#!/bin/sh
# Runs a test program in a private mount namespace in which
# /usr/sbin/poweroff is a fake that only leaves a mark. Without the namespace
# or the bind mount the program is not run at all (exit 77: skipped).
set -u
test_program=$1
unshare --mount true 2>/dev/null || exit 77
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/poweroff" <<FAKE
#!/bin/sh
# fake-poweroff-of-the-tests
echo "powered off \$*" > "$work/ran"
FAKE
chmod 755 "$work/poweroff"
unshare --mount --propagation private sh -c '
  mount --bind "$1/poweroff" /usr/sbin/poweroff || exit 77
  grep -q fake-poweroff-of-the-tests /usr/sbin/poweroff || exit 77
  VELMOR_POWEROFF_MARK="$1/ran" exec "$2"
' sh "$work" "$test_program"
