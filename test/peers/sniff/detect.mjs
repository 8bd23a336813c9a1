// Prints detect-content-type's verdict on each file named on the command line, one per line.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const detect = createRequire(import.meta.url)('detect-content-type');
for (const path of process.argv.slice(2)) console.log(detect(readFileSync(path)));
