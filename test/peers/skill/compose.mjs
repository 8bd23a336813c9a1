// A SKILL.md front matter written by the engine, read back by js-yaml: the same name and
// description for texts that need quoting, escapes or several lines.
import { spawnSync } from "node:child_process";
import yaml from "js-yaml";

const driver = process.argv[2];
const descriptions = [
  "Weekly summary",
  "Use it: always",
  "true",
  "123",
  "0x1F",
  "- dash",
  "# hash",
  "a #b",
  "line one\nline two\n",
  '"quoted"',
  "'single'",
  "back\\slash",
  " lead",
  "trail ",
  "tab\there",
  "café 😀 ünïcödé",
  "[x]",
  "{y}",
  "%x",
  "@x",
  "null",
  "~",
  "yes",
  "x\u0001y\u007f",
  "a\u2028b\u0085c",
  "---",
  "...",
  "key: value\n  indented: too",
  "<b>&amp;</b>",
];
const inputs = descriptions.map((d, i) => ({
  name: i % 2 ? "weekly-report" : "a1",
  description: d,
  body: "Steps",
}));
const run = spawnSync(driver, [], {
  input: inputs.map((x) => JSON.stringify(x)).join("\n") + "\n",
});
if (run.status !== 0) {
  console.error("driver failed", run.status, run.stderr.toString());
  process.exit(1);
}
const lines = run.stdout.toString().trim().split("\n");
let failed = 0;
lines.forEach((line, i) => {
  const { text, block } = JSON.parse(line);
  const want = inputs[i];
  let got;
  try {
    got = yaml.load(block, { schema: yaml.CORE_SCHEMA });
  } catch (e) {
    console.error(`case ${i}: js-yaml refused ${JSON.stringify(block)}: ${e.message}`);
    failed++;
    return;
  }
  const keys = Object.keys(got ?? {});
  if (got?.name !== want.name || got?.description !== want.description ||
      keys.join(",") !== "name,description") {
    console.error(`case ${i}: read ${JSON.stringify(got)} from ${JSON.stringify(block)}`);
    failed++;
  }
  if (!text.startsWith("---\n") || !text.endsWith("---\n\nSteps\n")) {
    console.error(`case ${i}: layout ${JSON.stringify(text)}`);
    failed++;
  }
});
if (lines.length !== inputs.length) {
  console.error(`driver wrote ${lines.length} lines for ${inputs.length} cases`);
  failed++;
}
if (failed) process.exit(1);
console.log(`${inputs.length} front matters read back`);
