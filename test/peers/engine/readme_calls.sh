#!/usr/bin/env bash
# Starts the engine as the app does and makes the README's two calls: curl with JSON, and
# buf curl with the schema's descriptor set. Both must answer with the engine's version.
set -euo pipefail
engine=$1 schema=$2 buf=$3
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
mkdir -p "$dir/data" "$dir/temp"
printf 'cloud:\n  issuer: https://auth.test\n  api: https://api.test\n' > "$dir/config.yaml"
sock="$dir/engine.sock"
# Standard input stays open through a fifo until the test closes it.
mkfifo "$dir/stdin"
"$engine" -socket "$sock" -data "$dir/data" -temp "$dir/temp" -config "$dir/config.yaml" \
  < "$dir/stdin" 2> "$dir/log" &
pid=$!
exec 3> "$dir/stdin"
# Bounded as the engine's own tests bound it: an engine under the sanitizers on a loaded
# machine may take many seconds to serve.
for _ in $(seq 600); do
  grep -q "engine serving" "$dir/log" && break
  sleep 0.05
done
grep -q "engine serving" "$dir/log" || { cat "$dir/log"; echo "engine did not start"; exit 1; }

got=$(curl -sS --unix-socket "$sock" -H 'Content-Type: application/json' -d '{}' \
  http://engine/ostrel.engine.v1.EngineService/GetHealth)
echo "curl: $got"
[ "$got" = '{"version":"2.0.2"}' ] || { echo "curl: unexpected answer"; exit 1; }

got=$("$buf" curl --protocol connect --unix-socket "$sock" --schema "$schema" -d '{}' \
  http://engine/ostrel.engine.v1.EngineService/GetHealth)
echo "buf curl: $got"
echo "$got" | grep -q '"version": *"2.0.2"' || { echo "buf curl: unexpected answer"; exit 1; }

# Signed out, the account is only the console address (none configured here).
got=$(curl -sS --unix-socket "$sock" -H 'Content-Type: application/json' -d '{}' \
  http://engine/ostrel.engine.v1.AccountService/GetAccount)
echo "curl GetAccount: $got"
[ "$got" = '{}' ] || { echo "GetAccount signed out: unexpected answer"; exit 1; }
got=$(curl -sS --unix-socket "$sock" -H 'Content-Type: application/json' -d '{}' \
  http://engine/ostrel.engine.v1.ConnectorsService/ListConnectors)
echo "$got" | grep -q '"code":"unauthenticated"' || { echo "ListConnectors signed out: $got"; exit 1; }

# An unknown procedure is a 404.
code=$(curl -s -o /dev/null -w '%{http_code}' --unix-socket "$sock" \
  -H 'Content-Type: application/json' -d '{}' http://engine/ostrel.engine.v1.EngineService/Nope)
[ "$code" = 404 ] || { echo "unknown procedure: HTTP $code"; exit 1; }

exec 3>&-
wait "$pid"
echo "engine stopped with status $?"
