#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the run command need.
# Skips apt entirely when everything is already there. "deps.sh fuzz" adds
# what the fuzz command needs (scripts/fuzz.sh); the tests do not need it.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev libboost-system1.81-dev
  libpq-dev postgresql postgresql-contrib
  nlohmann-json3-dev libtomlplusplus-dev libyaml-cpp-dev libinih-dev
  libzip-dev zlib1g-dev libssl-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  util-linux procps iproute2 socat clang-format
  prometheus python3-jwt python3-cryptography python3-yaml
  chromium  # driven by the browser tests; no test tool downloads a browser
  dpkg-dev systemd openssl gzip
  lintian  # the package test checks the .deb with it
)

[ "${1:-}" = fuzz ] && packages+=(afl++)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
