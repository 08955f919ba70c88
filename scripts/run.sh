#!/usr/bin/env bash
# Sets up and runs the service on an embedded default: the private PostgreSQL
# cluster under var/pg, a configuration in var/velmorapi.toml (made on first
# run with a random token key and admin password), and a velmorsim demo ring
# (one device of each family) stored as the circle "demo", in the foreground
# until Ctrl-C, then stops velmorsim and the cluster. The operator page is
# rebuilt when web/ changed (scripts/web.sh) and served from build/web.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target velmorapi velmorsim democircle
web_static="$root/build/web/static"
web_docs="$root/build/web/swagger"
VELMOR_WEB_STATIC="$web_static" VELMOR_WEB_DOCS="$web_docs" bash scripts/web.sh

# Set before the start, so that an interrupted or failed start is undone too.
# The script changes directory below: the trap names the script by its full path.
trap 'bash "$root/scripts/pg.sh" stop' EXIT
# Ctrl-C reaches the service too; once it has stopped, leave through the EXIT trap.
trap 'exit 130' INT
trap 'exit 143' TERM
bash scripts/pg.sh start
mkdir -p var
build/release/tools/velmorsim/velmorsim --ring tools/velmorsim/demo-ring.json >var/velmorsim.log 2>&1 &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; bash "$root/scripts/pg.sh" stop' EXIT

config=var/velmorapi.toml
addr=${VELMOR_ADDR:-127.0.0.1:8888}
if [ ! -f "$config" ]; then
  secret=$(openssl rand -hex 32)
  password=$(openssl rand -base64 18 | tr -d '/+=' | cut -c1-16)
  umask 077
  cat >"$config" <<TOML
# Made by scripts/run.sh on first run; edit freely.
[log]
level = "info"

[api]
addr = "$addr"
static_destination = "$web_static"
swagger_destination = "$web_docs/"

[auth]
secret = "$secret"
admin_password = "$password"

[db]
dsn = "$(bash scripts/pg.sh dsn)"
timeout = "10s"
TOML
  echo "Created $config"
  echo "Administrator: admin / $password   (shown once; it is also in $config)"
else
  # The page is always the one just built, also in a file made by an older run.
  sed -i -e "s|^static_destination = .*|static_destination = \"$web_static\"|" \
         -e "s|^swagger_destination = .*|swagger_destination = \"$web_docs/\"|" "$config"
  listen=$(sed -n 's/^addr = "\(.*\)"/\1/p' "$config" | head -n1)
  addr=${listen:-$addr}
  echo "Administrator: admin, password as auth.admin_password in $config"
fi

# The demo circle goes in before the service's first start; on a new database
# that also creates the administrator, with the configured password.
VELMOR_ADMIN_PASSWORD=$(sed -n 's/^admin_password = "\(.*\)"/\1/p' "$config" | head -n1) \
  build/release/tools/democircle/democircle "$(bash scripts/pg.sh dsn)" tools/velmorsim/demo-ring.json

echo "Operator page: http://$addr/main/   API documentation: http://$addr/docs/"
echo "velmorapi on http://$addr  (Ctrl-C stops it)"
echo "Demo ring: velmorsim control on 127.0.0.1:4100, its log in var/velmorsim.log; the devices show"
echo "on the page once the first scan of addresses 1..254 is done (about half a minute)."
cd var
"$root/build/release/src/cmd/velmorapi/velmorapi" -config velmorapi
