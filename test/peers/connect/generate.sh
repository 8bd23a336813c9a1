#!/bin/sh
# Prepares the peer programs in the build tree: the JavaScript of the test schema (protoc-gen-es),
# the scripts, and a link to the pinned npm packages so that their imports resolve.
set -eu
protoc=$1 src=$2 out=$3 peers=$4
mkdir -p "$out/gen"
ln -sfn "$peers/node_modules" "$out/node_modules"
printf '{"type":"module","private":true}\n' > "$out/package.json"
cp "$src/client.mjs" "$src/server.mjs" "$out/"
"$protoc" --plugin=protoc-gen-es="$peers/node_modules/.bin/protoc-gen-es" \
  --es_out="$out/gen" --es_opt=target=js -I "$src/proto" connecttest/v1/test_service.proto
