#!/usr/bin/env bash
# Builds the engine and the hostile-load client (release preset), starts the engine as the app
# does (its standard input a pipe, a socket in a temporary folder), runs every phase of the
# client against it, and stops the engine. bench/hostile/run.sh [--stalled N] [--bombs N]
# The descriptor limit is raised (to the hard limit) for these two processes only. Loopback Unix socket only.
set -euo pipefail
cd "$(dirname "$0")/../.."
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
[ -f build/release/build.ninja ] || cmake --preset release >/dev/null
cmake --build --preset release -j4 --target ostrel-engine hostile_load >/dev/null
dir=$(mktemp -d /tmp/ostrel-hostile-XXXXXX)
trap 'kill "$engine" 2>/dev/null || true; wait "$engine" 2>/dev/null || true; rm -rf "$dir"' EXIT
mkdir -p "$dir/data" "$dir/temp"
mkfifo "$dir/stdin"
# A cloud on loopback where nothing listens: the phases never reach beyond the socket.
printf 'cloud:\n  issuer: http://127.0.0.1:9\n  api: http://127.0.0.1:9\n' >"$dir/config.yaml"
(
  ulimit -n "${OPEN_FILES:-$(ulimit -Hn)}" 2>/dev/null || true
  exec build/release/src/engine/ostrel-engine -socket "$dir/engine.sock" -data "$dir/data" \
    -temp "$dir/temp" -config "$dir/config.yaml" <"$dir/stdin" 2>"$dir/engine.log"
) &
engine=$!
exec 3>"$dir/stdin"  # holds the engine's standard input open
for _ in $(seq 100); do [ -S "$dir/engine.sock" ] && break; sleep 0.1; done
if [ ! -S "$dir/engine.sock" ]; then
  echo "hostile: the engine did not start:" >&2
  cat "$dir/engine.log" >&2
  exit 1
fi
(ulimit -n "${OPEN_FILES:-$(ulimit -Hn)}" 2>/dev/null || true; build/release/bench/hostile_load "$dir/engine.sock" "$engine" "$@")
echo "engine log lines by message:"
grep -o 'msg="[^"]*"' "$dir/engine.log" | sort | uniq -c | sort -rn | head -20
