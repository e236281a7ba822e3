// oxipng_bench.mjs - runs the WebAssembly oxipng build over files: node oxipng_bench.mjs MODULES LEVEL OUTDIR FILE...
// Prints "input_bytes output_bytes seconds failures"; a file it does not shrink counts at its input size.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, level, outdir, ...files] = process.argv.slice(2);
const pkg = path.join(modules, '@jsquash/oxipng/codec/pkg');
const codec = await import(pathToFileURL(path.join(pkg, 'squoosh_oxipng.js')).href);
await codec.default(fs.readFileSync(path.join(pkg, 'squoosh_oxipng_bg.wasm')));

let inTotal = 0, outTotal = 0, failures = 0;
const t0 = process.hrtime.bigint();
for (const file of files) {
  const input = fs.readFileSync(file);
  inTotal += input.length;
  try {
    const out = codec.optimise(new Uint8Array(input), Number(level), false, false);
    outTotal += Math.min(out.length, input.length);
    fs.writeFileSync(path.join(outdir, path.basename(file)), out.length < input.length ? out : input);
  } catch (e) {
    failures++;
    outTotal += input.length;
  }
}
const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
console.log(`${inTotal} ${outTotal} ${seconds.toFixed(3)} ${failures}`);
