// One table of requests judged by the reference validator and by ours (the rules driver named
// by OSTREL_RULES_DRIVER): each case's broken rules, as "field.path rule_id" texts, must be the
// table's on both sides.
//
//   ruleTable(registry, "ostrel.v2.", [["GetObjectRequest", {...}, ["id string.pattern"]], ...]);
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fromJson, toJson } from "@bufbuild/protobuf";
import { createValidator, violationsToProto } from "@bufbuild/protovalidate";
import { ViolationsSchema } from "@bufbuild/protovalidate/gen/buf/validate/validate_pb.js";

const pathText = (field) =>
  (field?.elements ?? []).map((e) => e.fieldName + (e.index !== undefined ? `[${e.index}]` : "")).join(".");
const brief = (violations) =>
  (toJson(ViolationsSchema, violationsToProto(violations)[0]).violations ?? []).map((v) =>
    `${pathText(v.field)} ${v.ruleId}`.trim());

export function ruleTable(registry, prefix, cases) {
  const validator = createValidator({ registry });
  const dir = mkdtempSync(join(tmpdir(), "rules-"));
  const file = join(dir, "cases.json");
  writeFileSync(file, JSON.stringify(cases.map(([name, input]) => ({ type: `${prefix}${name}`, input }))));
  let ours;
  try {
    ours = execFileSync(process.env.OSTREL_RULES_DRIVER, [file], { encoding: "utf8", maxBuffer: 1 << 26 })
      .trim()
      .split("\n")
      .map((line) => JSON.parse(line));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }

  for (const [i, [name, json, want]] of cases.entries()) {
    test(`${name} ${JSON.stringify(json).slice(0, 110)}`, () => {
      const desc = registry.getMessage(`${prefix}${name}`);
      assert.ok(desc, `no message ${prefix}${name}`);
      const result = validator.validate(desc, fromJson(desc, json, { registry }));
      assert.notEqual(result.kind, "error", result.error && String(result.error));
      const theirs = result.kind === "valid" ? [] : brief(result.violations);
      const expected = want.map((w) => w.trim());
      assert.deepEqual([...theirs].sort(), [...expected].sort(), "reference validator");
      assert.equal(ours[i].error, undefined, `our validator failed: ${ours[i].error}`);
      assert.deepEqual(ours[i].violations.map((v) => v.trim()).sort(), [...expected].sort(), "our validator");
    });
  }
}
