#!/usr/bin/env bash
# The README's first question, made with buf curl: the demo cloud and the engine started as
# scripts/demo starts them, a sign-in whose browser is curl, then one question whose streamed
# events must come in their order.
set -euo pipefail
engine=$1 cloud_bin=$2 schema=$3 buf=$4
dir=$(mktemp -d)
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  kill "${signin:-}" "${engine_pid:-}" "${cloud:-}" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/data" "$dir/temp"
mkfifo "$dir/cloud.in" "$dir/engine.in"
"$cloud_bin" < "$dir/cloud.in" > "$dir/config.yaml" &
cloud=$!
exec 3> "$dir/cloud.in"
# The waits below are bounded generously: both programs run under the sanitizers, on a machine
# that may be loaded.
for _ in $(seq 600); do grep -q 'api:' "$dir/config.yaml" && break; sleep 0.05; done
sock="$dir/engine.sock"
"$engine" -socket "$sock" -data "$dir/data" -temp "$dir/temp" -config "$dir/config.yaml" \
  < "$dir/engine.in" 2> "$dir/engine.log" &
engine_pid=$!
exec 4> "$dir/engine.in"
for _ in $(seq 600); do grep -q "engine serving" "$dir/engine.log" && break; sleep 0.05; done
grep -q "engine serving" "$dir/engine.log" || { cat "$dir/engine.log"; exit 1; }
call() { "$buf" curl --protocol connect --unix-socket "$sock" --schema "$schema" "$@"; }

# Sign-in: the stream gives the address to open; the browser's part is two plain requests.
call -d '{}' http://engine/ostrel.engine.v1.AccountService/SignIn > "$dir/signin.json" &
signin=$!
for _ in $(seq 600); do grep -q authorizationUrl "$dir/signin.json" && break; sleep 0.05; done
url=$(grep -o '"authorizationUrl": *"[^"]*"' "$dir/signin.json" | sed 's/.*: *"\(.*\)"/\1/')
curl -sS "$(curl -sS "$url")" > /dev/null
wait "$signin"
echo "signed in: $(grep -o '"email": *"[^"]*"' "$dir/signin.json")"

# One question, its events streamed as they come.
call -d '{"text": "What do the invoices total?"}' \
  http://engine/ostrel.engine.v1.ChatService/SendMessage > "$dir/events.json"
kinds=$(grep -oE '^  "(started|step|text|title|finished|suggestions|plan)"' "$dir/events.json" \
  | tr -d ' "' | tr '\n' ' ')
echo "events: $kinds"
case "$kinds" in
  started*title*finished\ suggestions\ ) ;;
  *) echo "unexpected order"; cat "$dir/events.json"; exit 1 ;;
esac
# No folder was added: the demo model says what it is and that it read nothing.
grep -q '"answer": "I am the demo model, not a language model' "$dir/events.json" \
  || { echo "no answer"; cat "$dir/events.json"; exit 1; }
exec 4>&-
wait "$engine_pid"
