#!/bin/sh
# Prepares the app's side of an engine peer in the build tree: the JavaScript of the engine API
# schemas its client calls (protoc-gen-es), the client script beside engine_peer.mjs, and a link
# to the pinned npm packages.
#   engine_peer_generate.sh <protoc> <src> <proto> <out> <peers> <client.mjs> <schema.proto>...
set -eu
protoc=$1 src=$2 proto=$3 out=$4 peers=$5 client=$6
shift 6
mkdir -p "$out/gen"
ln -sfn "$peers/node_modules" "$out/node_modules"
printf '{"type":"module","private":true}\n' > "$out/package.json"
cp "$src/$client" "$src/engine_peer.mjs" "$out/"
"$protoc" --plugin=protoc-gen-es="$peers/node_modules/.bin/protoc-gen-es" \
  --es_out="$out/gen" --es_opt=target=js,import_extension=js -I "$proto" \
  buf/validate/validate.proto ostrel/engine/v1/account_service.proto "$@"
