// Compares the JSON writer and reader with node's JSON on generated cases.
//   node compare.mjs <json_peer_driver>
// Known, intended differences are applied to node's side: the writer escapes U+2028 and U+2029
// always and < > & in HTML mode; it writes -0 as "-0" (node writes "0"), so -0 is not generated.
import { spawnSync } from 'node:child_process';

const driver = process.argv[2];
let seed = 20261230;
function rand() {  // xorshift32, for repeatable cases
  seed ^= seed << 13; seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5; seed >>>= 0;
  return seed / 4294967296;
}
const pick = (a) => a[Math.floor(rand() * a.length)];

function randomDouble() {
  const buf = new DataView(new ArrayBuffer(8));
  for (;;) {
    const kind = rand();
    let x;
    if (kind < 0.4) {
      buf.setUint32(0, Math.floor(rand() * 2 ** 32));
      buf.setUint32(4, Math.floor(rand() * 2 ** 32));
      x = buf.getFloat64(0);
    } else if (kind < 0.7) {
      x = (rand() - 0.5) * 10 ** Math.floor(rand() * 50 - 25);  // around the switch points
    } else if (kind < 0.85) {
      x = Math.round((rand() - 0.5) * 2 ** 60);
    } else {
      x = pick([1e21, 1e-6, 1e-7, 9.999999999999999e20, 1e20, 0.000001, 123456789012345678901,
                5e-324, 1.7976931348623157e308, 0.1, 0.2, 0.30000000000000004, 100, 1, 0]);
    }
    if (!Number.isFinite(x) || Object.is(x, -0)) continue;
    buf.setFloat64(0, x);
    const hex = buf.getBigUint64(0).toString(16).padStart(16, '0');
    return { x, hex };
  }
}

const chars = ['a', 'Z', ' ', '"', '\\', '/', '<', '>', '&', '\b', '\f', '\n', '\r', '\t', '\u0000',
  '\u0001', '\u001f', '\u007f', '\u0080', 'é', '€', '日', '\u2028', '\u2029', '\ufeff', '\ufffd',
  '🙂', '\u{10ffff}', '\u200b', "'"];
function randomString(n) {
  let s = '';
  for (let i = 0; i < n; i++) s += rand() < 0.5 ? 'x' : pick(chars);
  return s;
}

function randomValue(depth) {
  const r = rand();
  if (depth > 3 || r < 0.3) {
    return pick([null, true, false, randomDouble().x, Math.floor(rand() * 1000), randomString(5)]);
  }
  if (r < 0.65) return Array.from({ length: Math.floor(rand() * 4) }, () => randomValue(depth + 1));
  const o = {};
  for (let i = 0; i < Math.floor(rand() * 4); i++) o[randomString(3)] = randomValue(depth + 1);
  return o;
}

// A JSON text of v with some characters written as \u escapes (surrogate pairs for the astral
// ones), which node's own output never has.
function escapeSome(text) {
  let out = '';
  let inString = false;
  const cps = Array.from(text);  // by code point, so a pair is escaped whole
  for (let i = 0; i < cps.length; i++) {
    const c = cps[i];
    if (c === '\\' && inString) {
      const n = cps[i + 1] === 'u' ? 5 : 1;  // keep an escape of node's whole
      out += c + cps.slice(i + 1, i + 1 + n).join('');
      i += n;
      continue;
    }
    if (c === '"') inString = !inString;
    if (inString && c !== '"' && rand() < 0.3) {
      for (let k = 0; k < c.length; k++) {
        const hex = c.charCodeAt(k).toString(16).padStart(4, '0');
        out += '\\u' + (rand() < 0.5 ? hex : hex.toUpperCase());
      }
      continue;
    }
    out += c;
  }
  return out;
}

const forWriter = (s) => s.replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');
const forHtml = (s) => forWriter(s).replace(/</g, '\\u003c').replace(/>/g, '\\u003e')
  .replace(/&/g, '\\u0026');

const cases = [];
for (let i = 0; i < 20000; i++) {
  const d = randomDouble();
  cases.push({ line: `D ${d.hex}`, want: JSON.stringify(d.x), what: `double ${d.x}` });
}
for (let i = 0; i < 5000; i++) {
  const s = randomString(Math.floor(rand() * 40));
  const j = JSON.stringify(s);
  cases.push({ line: `S ${Buffer.from(s, 'utf8').toString('hex')}`,
               want: `${forWriter(j)}\t${forHtml(j)}`, what: `string ${j}` });
}
for (let i = 0; i < 3000; i++) {
  const text = JSON.stringify(randomValue(0));
  const input = escapeSome(text);
  cases.push({ line: `P ${input}`, want: forWriter(text), what: `round trip ${input}` });
}
// Lone surrogate escapes read as U+FFFD.
cases.push({ line: 'P "\\ud800x\\udc00"', want: '"\ufffdx\ufffd"', what: 'lone surrogates' });

const run = spawnSync(driver, { input: cases.map((c) => c.line).join('\n') + '\n',
                                maxBuffer: 1 << 28, encoding: 'utf8' });
if (run.status !== 0) {
  console.error(`driver failed: ${run.status} ${run.stderr}`);
  process.exit(1);
}
const got = run.stdout.split('\n');
let failures = 0;
cases.forEach((c, i) => {
  if (got[i] !== c.want) {
    if (failures++ < 20) console.error(`${c.what}\n  want ${c.want}\n  got  ${got[i]}`);
  }
});
console.log(`${cases.length} cases, ${failures} differ`);
process.exit(failures === 0 ? 0 : 1);
