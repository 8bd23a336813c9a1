// npm detect-content-type over the files named: prints each verdict on a line, then the
// nanoseconds that `loops` passes over all of them took (after one untimed warm-up pass).
//   node studio_sniff_node.mjs <folder with node_modules> <loops> <file>...
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const [peers, loops, ...paths] = process.argv.slice(2);
const detect = createRequire(`${peers}/package.json`)("detect-content-type");
const buffers = paths.map((p) => readFileSync(p));
for (const b of buffers) console.log(detect(b));
let sink = 0;
for (let i = 0; i < 1000; ++i) for (const b of buffers) sink += detect(b).length;
const start = process.hrtime.bigint();
for (let i = 0; i < Number(loops); ++i) for (const b of buffers) sink += detect(b).length;
const ns = process.hrtime.bigint() - start;
if (sink === 0) process.exit(1);
console.log(String(ns));
