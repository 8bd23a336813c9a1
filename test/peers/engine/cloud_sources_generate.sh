#!/bin/sh
# Prepares the app's side of the cloud sources peer in the build tree: the JavaScript of the
# engine API schemas it calls (protoc-gen-es), the client script, and a link to the pinned npm
# packages.
set -eu
protoc=$1 src=$2 proto=$3 out=$4 peers=$5
mkdir -p "$out/gen"
ln -sfn "$peers/node_modules" "$out/node_modules"
printf '{"type":"module","private":true}\n' > "$out/package.json"
cp "$src/cloud_sources_client.mjs" "$src/engine_peer.mjs" "$out/"
"$protoc" --plugin=protoc-gen-es="$peers/node_modules/.bin/protoc-gen-es" \
  --es_out="$out/gen" --es_opt=target=js,import_extension=js -I "$proto" \
  buf/validate/validate.proto ostrel/engine/v1/account_service.proto \
  ostrel/engine/v1/sources_service.proto
