// The reference our forward pass is compared with: an exported model (fp32, or int8 in QDQ form) run by
// ONNX Runtime on random pictures, timed over repeats, with the runtime's per-node profile on request.
// usage: node bench/onnx_reference.mjs <model.onnx> [--size WxH] [--batch n] [--threads n] [--repeats n]
//                                      [--warmup n] [--profile]
// --size is needed where the model's input size is free; --threads sets the runtime's intra-op threads
// (inter-op stays 1). Prints the median, fastest and slowest run in milliseconds, and with --profile
// the time of every node kind summed over the timed runs, largest first.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
// The runtime the bootstrap installs for the tests (scripts/bootstrap.sh).
const ort = createRequire(join(here, '..', 'tests', 'export', 'runtime', 'package.json'))('onnxruntime-node');

function parse(argv) {
  const o = { model: null, size: null, batch: 1, threads: 1, repeats: 20, warmup: 3, profile: false };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--size') {
      const m = /^(\d+)x(\d+)$/.exec(value());
      if (!m) throw new Error('--size needs WxH');
      o.size = [Number(m[1]), Number(m[2])];
    } else if (a === '--batch') o.batch = Number(value());
    else if (a === '--threads') o.threads = Number(value());
    else if (a === '--repeats') o.repeats = Number(value());
    else if (a === '--warmup') o.warmup = Number(value());
    else if (a === '--profile') o.profile = true;
    else if (a.startsWith('--')) throw new Error(`unknown option ${a}`);
    else o.model = a;
  }
  for (const k of ['batch', 'threads', 'repeats']) {
    if (!Number.isInteger(o[k]) || o[k] < 1) throw new Error(`--${k} needs a whole number >= 1`);
  }
  if (!o.model) throw new Error('no model given');
  return o;
}

// The input's shape: the model's where it is fixed, the options' where it is free.
function inputShape(session, o) {
  const meta = session.inputMetadata?.[0];
  const declared = meta?.shape ?? ['batch', 3, 'height', 'width'];
  const fixed = (d) => (typeof d === 'number' && d > 0 ? d : null);
  const shape = [fixed(declared[0]) ?? o.batch, fixed(declared[1]) ?? 3, fixed(declared[2]), fixed(declared[3])];
  if (o.size) [shape[3], shape[2]] = o.size;
  if (shape[2] === null || shape[3] === null) throw new Error('the model leaves its input size free: give --size WxH');
  return shape;
}

function median(sorted) {
  const m = sorted.length >> 1;
  return sorted.length % 2 ? sorted[m] : (sorted[m - 1] + sorted[m]) / 2;
}

async function main() {
  let o;
  try {
    o = parse(process.argv.slice(2));
  } catch (e) {
    console.error(`onnx_reference: ${e.message}`);
    console.error('usage: node bench/onnx_reference.mjs <model.onnx> [--size WxH] [--batch n] [--threads n] ' +
                  '[--repeats n] [--warmup n] [--profile]');
    process.exit(2);
  }
  // The runtime names its profile file itself: a folder of our own finds it.
  const profileDir = o.profile ? mkdtempSync(join(tmpdir(), 'onnx_reference_')) : null;
  const options = { intraOpNumThreads: o.threads, interOpNumThreads: 1, executionMode: 'sequential',
                    graphOptimizationLevel: 'all', enableProfiling: o.profile,
                    profileFilePrefix: profileDir ? join(profileDir, 'profile') : undefined };
  const session = await ort.InferenceSession.create(o.model, options);
  const shape = inputShape(session, o);
  const count = shape.reduce((a, b) => a * b, 1);
  const values = new Float32Array(count);
  for (let i = 0; i < count; ++i) values[i] = Math.random();  // pictures: planar RGB in 0..1
  const feeds = { [session.inputNames[0]]: new ort.Tensor('float32', values, shape) };

  for (let i = 0; i < o.warmup; ++i) await session.run(feeds);
  const times = [];
  for (let i = 0; i < o.repeats; ++i) {
    const start = process.hrtime.bigint();
    await session.run(feeds);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  console.log(`model ${o.model} input ${shape.join('x')} threads ${o.threads} repeats ${o.repeats}`);
  console.log(`median ${median(times).toFixed(3)} ms  fastest ${times[0].toFixed(3)} ms  ` +
              `slowest ${times[times.length - 1].toFixed(3)} ms`);

  if (o.profile) {
    // The runtime writes a trace of every node run (warm-up runs included, as it cannot tell them apart).
    session.endProfiling();
    const files = readdirSync(profileDir).filter((f) => f.endsWith('.json'));
    const file = files.length ? join(profileDir, files[0]) : null;
    if (!file) {
      console.log('profile: this runtime build gives no profile file');
    } else {
      const events = JSON.parse(readFileSync(file, 'utf8'));
      const byKind = new Map();
      for (const e of events) {
        if (e.cat !== 'Node' || !e.name.endsWith('_kernel_time')) continue;
        const kind = e.args?.op_name ?? e.name;
        const entry = byKind.get(kind) ?? { us: 0, runs: 0 };
        entry.us += e.dur;
        entry.runs += 1;
        byKind.set(kind, entry);
      }
      const rows = [...byKind.entries()].sort((a, b) => b[1].us - a[1].us);
      const total = rows.reduce((s, [, e]) => s + e.us, 0) || 1;
      console.log('node kind                 total ms   share   node runs');
      for (const [kind, e] of rows) {
        console.log(`${kind.padEnd(24)} ${(e.us / 1000).toFixed(3).padStart(9)}  ${(100 * e.us / total).toFixed(1).padStart(5)} %` +
                    `  ${String(e.runs).padStart(9)}`);
      }
    }
    rmSync(profileDir, { recursive: true, force: true });
  }
  await session.release?.();
}

main().catch((e) => {
  console.error(`onnx_reference: ${e.message}`);
  process.exit(1);
});
