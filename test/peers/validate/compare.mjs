// Runs one table of cases through our validator (the C++ driver) and through the reference
// validator, and fails when their verdicts differ or either differs from the table.
//
//   node compare.mjs <driver> <descriptor set> <cases.json>
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createFileRegistry, fromBinary, fromJson, toBinary, toJson } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { createValidator, violationsToProto } from "@bufbuild/protovalidate";
import { ViolationsSchema } from "@bufbuild/protovalidate/gen/buf/validate/validate_pb.js";

const [driver, descriptorSet, casesFile] = process.argv.slice(2);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, readFileSync(descriptorSet)));
const cases = JSON.parse(readFileSync(casesFile, "utf8"));
const ours = execFileSync(driver, [casesFile], { encoding: "utf8" })
  .trim()
  .split("\n")
  .map((line) => JSON.parse(line));
const validator = createValidator();

// A violation in a form both sides share: absent and false for_key are the same.
function canonical(x) {
  if (Array.isArray(x)) return x.map(canonical);
  if (x === null || typeof x !== "object") return x;
  return Object.fromEntries(
    Object.keys(x)
      .sort()
      .map((k) => [k, canonical(x[k])]),
  );
}
function normal(v) {
  const out = { ...v };
  if (!out.forKey) delete out.forKey;
  return JSON.stringify(canonical(out));
}
function pathText(field) {
  let s = "";
  for (const e of field?.elements ?? []) {
    if (s !== "") s += ".";
    s += e.fieldName;
    if (e.index !== undefined) s += `[${e.index}]`;
    if (e.stringKey !== undefined) s += `[${JSON.stringify(e.stringKey)}]`;
    if (e.intKey !== undefined) s += `[${e.intKey}]`;
    if (e.uintKey !== undefined) s += `[${e.uintKey}]`;
    if (e.boolKey !== undefined) s += `[${e.boolKey}]`;
  }
  return s;
}
const brief = (vs) => vs.map((v) => `${pathText(v.field)} ${v.ruleId}`);
const sorted = (xs) => [...xs].sort();

let failures = 0;
const fail = (name, what) => {
  failures++;
  console.error(`FAIL ${name}: ${what}`);
};

for (const [i, c] of cases.entries()) {
  const mine = ours[i];
  if (mine?.name !== c.name) {
    fail(c.name, `driver answered for ${mine?.name}`);
    continue;
  }
  const schema = registry.getMessage(`ostrel.validatetest.${c.type}`);
  // Through the binary form, as a request arrives: float fields then hold float32 values.
  const message = fromBinary(schema, toBinary(schema, fromJson(schema, c.input, { registry })));
  const result = validator.validate(schema, message);
  if (result.kind === "error") {
    fail(c.name, `reference validator failed: ${result.error.message}`);
    continue;
  }
  if (mine.error !== undefined) {
    fail(c.name, `our validator failed: ${mine.error}`);
    continue;
  }
  const theirs =
    result.kind === "valid"
      ? []
      : (toJson(ViolationsSchema, violationsToProto(result.violations)[0]).violations ?? []);
  const expected = c.violations.map(([path, rule]) => `${path} ${rule}`);
  // Map entries come in key order here and in insertion order there; all else in one order.
  const ordered = c.type !== "Maps";
  const order = ordered ? (x) => x : sorted;
  const same = (a, b) => JSON.stringify(order(a)) === JSON.stringify(order(b));
  if (!same(brief(theirs), expected)) {
    fail(c.name, `table says ${JSON.stringify(expected)}, reference gives ${JSON.stringify(brief(theirs))}`);
  }
  if (!same(brief(mine.violations), expected)) {
    fail(c.name, `table says ${JSON.stringify(expected)}, ours gives ${JSON.stringify(brief(mine.violations))}`);
  }
  // The whole detail: field paths with numbers, types and subscripts, rule paths, messages.
  const a = order(mine.violations.map(normal));
  const b = order(theirs.map(normal));
  if (JSON.stringify(a) !== JSON.stringify(b)) {
    fail(c.name, `details differ:\n  ours   ${a.join("\n         ")}\n  theirs ${b.join("\n         ")}`);
  }
  if (mine.valid !== (result.kind === "valid")) {
    fail(c.name, `Validate() says valid=${mine.valid}, reference says ${result.kind}`);
  }
  if (ordered && result.kind === "invalid" && mine.text !== result.error.message) {
    fail(c.name, `text differs: ours "${mine.text}", theirs "${result.error.message}"`);
  }
}
console.log(`${cases.length} cases, ${failures} failures`);
process.exit(failures === 0 ? 0 : 1);
