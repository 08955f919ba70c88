#!/usr/bin/env bash
# Keeps the C++ sources in the house format (.clang-format).
#   scripts/format.sh        rewrite every tracked C++ file in place
#   scripts/format.sh check  list the files that differ and exit 1 when any does
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.hpp' '*.cc')
[ ${#files[@]} -gt 0 ] || exit 0
if [ "${1:-}" = check ]; then
  # One run over all files; each finding names its file at the start of a line.
  bad=$(clang-format --dry-run "${files[@]}" 2>&1 | grep -oE '^[^:[:space:]]+:[0-9]+:[0-9]+: (warning|error)' |
    cut -d: -f1 | sort -u || true)
  if [ -n "$bad" ]; then
    printf 'Not formatted (run scripts/format.sh):\n%s\n' "$bad" >&2
    exit 1
  fi
else
  clang-format -i "${files[@]}"
fi
