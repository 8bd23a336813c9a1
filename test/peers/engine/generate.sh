#!/bin/sh
# Prepares the engine's connect-node client in the build tree: the JavaScript of the engine API
# schemas it calls (protoc-gen-es), the script, and a link to the pinned npm packages.
set -eu
protoc=$1 src=$2 out=$3 peers=$4 protos=$5
mkdir -p "$out/gen"
ln -sfn "$peers/node_modules" "$out/node_modules"
printf '{"type":"module","private":true}\n' > "$out/package.json"
cp "$src/account_client.mjs" "$src/engine_peer.mjs" "$out/"
"$protoc" --plugin=protoc-gen-es="$peers/node_modules/.bin/protoc-gen-es" \
  --es_out="$out/gen" --es_opt=target=js,import_extension=js -I "$protos" buf/validate/validate.proto \
  ostrel/engine/v1/account_service.proto ostrel/engine/v1/connectors_service.proto
