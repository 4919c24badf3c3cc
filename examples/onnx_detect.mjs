// The shapes detector exported with -decode -nms, run by ONNX Runtime on a network-sized binary PPM picture: prints its boxes as quillon detect does.
import { readFileSync } from 'node:fs'; import { createRequire } from 'node:module';
const ort = createRequire(import.meta.url)('../tests/export/runtime/node_modules/onnxruntime-node'), [model, picture] = process.argv.slice(2), ppm = readFileSync(picture);
const [, w, h] = ppm.toString('latin1', 0, 20).match(/^P6\s+(\d+)\s+(\d+)\s+255\s/).map(Number), rgb = ppm.subarray(ppm.length - 3 * w * h), clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);
const input = Float32Array.from({ length: 3 * w * h }, (_, i) => rgb[3 * (i % (w * h)) + Math.floor(i / (w * h))] / 255);  // planar RGB, 0..1
const out = await (await ort.InferenceSession.create(model)).run({ input: new ort.Tensor(input, [1, 3, h, w]) }), n = out.boxes.dims[1], score = (c, b) => out.scores.data[c * n + b], best = new Map();
for (let r = 0; r < out.selected.data.length; r += 3) { const c = Number(out.selected.data[r + 1]), b = Number(out.selected.data[r + 2]); if (!best.has(b) || score(c, b) > score(best.get(b), b)) best.set(b, c); }
console.log(`image=${picture} boxes=${best.size}`);
for (const [b, c] of best) { const [x, y, bw, bh] = out.boxes.data.slice(4 * b, 4 * b + 4), x0 = clamp(x - bw / 2, 0, w), y0 = clamp(y - bh / 2, 0, h);
  console.log(`class_id=${c} prob=${score(c, b).toFixed(6)} x=${Math.trunc(x0)} y=${Math.trunc(y0)} w=${Math.trunc(clamp(x - bw / 2 + Math.max(bw, 0), x0, w) - x0)} h=${Math.trunc(clamp(y - bh / 2 + Math.max(bh, 0), y0, h) - y0)}`); }
