// Loads the descriptor set that the build makes from proto/ (imports included), so that the
// peers work from exactly the schema that the engine compiles.
import { readFileSync } from "node:fs";
import { createFileRegistry, fromBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";

export function loadRegistry(path = process.env.OSTREL_DESCRIPTORS) {
  if (!path) throw new Error("OSTREL_DESCRIPTORS names no descriptor set");
  return createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(path)));
}

export function messageDesc(registry, name) {
  const desc = registry.getMessage(`ostrel.v1.${name}`);
  if (!desc) throw new Error(`no message ostrel.v1.${name}`);
  return desc;
}

export function serviceDesc(registry, name) {
  const desc = registry.getService(`ostrel.v1.${name}`);
  if (!desc) throw new Error(`no service ostrel.v1.${name}`);
  return desc;
}
