// Runs an ONNX model in the independent runtime on one input read from a raw float32 file and writes
// every output as raw little-endian values into a folder, one "<name> <type> <dims>" line per output.
// usage: node run_onnx.mjs <model.onnx> <input.bin> <n,c,h,w> <output folder>
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const ort = createRequire(join(here, 'runtime', 'package.json'))('onnxruntime-node');

const [model, inputPath, dimsText, outDir] = process.argv.slice(2);
if (!outDir) {
  console.error('usage: node run_onnx.mjs <model.onnx> <input.bin> <n,c,h,w> <output folder>');
  process.exit(2);
}
const bytes = readFileSync(inputPath);
const values = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
const dims = dimsText.split(',').map(Number);
// One thread and no graph rewriting beyond the basic one: the results then depend on the operators alone.
const session = await ort.InferenceSession.create(model, { intraOpNumThreads: 1, graphOptimizationLevel: 'basic' });
const results = await session.run({ [session.inputNames[0]]: new ort.Tensor('float32', values, dims) });
for (const name of session.outputNames) {
  const t = results[name];
  writeFileSync(join(outDir, `${name}.bin`), Buffer.from(t.data.buffer, t.data.byteOffset, t.data.byteLength));
  console.log(`${name} ${t.type} ${t.dims.join(',')}`);
}
