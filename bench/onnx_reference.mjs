// The reference our forward pass is compared with: an exported model (fp32, or int8 in QDQ form) run by
// ONNX Runtime on random pictures, timed over repeats, with the runtime's per-node profile on request.
// usage: node bench/onnx_reference.mjs <model.onnx> [--size WxH] [--batch n] [--threads n] [--repeats n]
//                                      [--warmup n] [--profile] [--spinning] [--disable <optimisers>]
//                                      [--optimized <out.onnx>]
//        node bench/onnx_reference.mjs <model.onnx> --serve --threads 1,2 --input <file> [--profile] [--spinning]
//                                      [--disable <optimisers>] [--optimized <out.onnx>]
// --size is needed where the model's input size is free; --threads sets the runtime's intra-op threads
// (inter-op stays 1). Prints the median, fastest and slowest run in milliseconds, and with --profile
// the time of every node kind summed over the timed runs, largest first.
// The runtime's intra-op threads sleep as soon as a run has no work for them: by default they would
// spin for a while first, taking a core from whatever runs next on a machine with few of them (the
// other engine of a comparison). --spinning restores the runtime's default. --disable names graph
// optimisers of the runtime to leave out (comma-separated), e.g. QDQPropagationTransformer for an 8-bit
// model whose first pooling reads a single-precision layer (bench/onnx_qdq_model.py). --optimized writes
// the graph the runtime runs, after its optimisers, of the first session: which kernels it fused.
// --serve keeps one session per thread count open for a driver that alternates this runtime with
// another engine (bench/onnx_compare.py): the input is the raw little-endian float32 file --input, and
// each line read from standard input is answered with one line:
//   run <threads>      ->  "ms <wall> <processor> <before> <after>" of one run: processor time of the whole
//                          process during the run, and its total before and after the run (all in ms), so
//                          that the driver sees what the process used between its runs
//   output <file>      ->  "ok": the first output of a run at the first thread count, raw float32
//   quit               ->  with --profile the node-kind tables of each session, then "end"
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
// The runtime the bootstrap installs for the tests (scripts/bootstrap.sh).
const ort = createRequire(join(here, '..', 'tests', 'export', 'runtime', 'package.json'))('onnxruntime-node');

function parse(argv) {
  const o = { model: null, size: null, batch: 1, threads: [1], repeats: 20, warmup: 3, profile: false,
              serve: false, input: null, spinning: false, disable: null, optimized: null };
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
    else if (a === '--threads') o.threads = value().split(',').map(Number);
    else if (a === '--serve') o.serve = true;
    else if (a === '--input') o.input = value();
    else if (a === '--repeats') o.repeats = Number(value());
    else if (a === '--warmup') o.warmup = Number(value());
    else if (a === '--profile') o.profile = true;
    else if (a === '--spinning') o.spinning = true;
    else if (a === '--disable') o.disable = value();
    else if (a === '--optimized') o.optimized = value();
    else if (a.startsWith('--')) throw new Error(`unknown option ${a}`);
    else o.model = a;
  }
  for (const k of ['batch', 'repeats']) {
    if (!Number.isInteger(o[k]) || o[k] < 1) throw new Error(`--${k} needs a whole number >= 1`);
  }
  if (!o.threads.every((t) => Number.isInteger(t) && t >= 1)) throw new Error('--threads needs whole numbers >= 1');
  if (!o.serve && o.threads.length !== 1) throw new Error('several thread counts need --serve');
  if (o.serve && !o.input) throw new Error('--serve needs --input <file>');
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

// The runtime's trace of every node run (warm-up runs included, as it cannot tell them apart), summed
// per node kind, largest first, and per run of the session (runs: how many there were).
function printProfile(session, profileDir, title, runs) {
  const file = session.endProfiling?.() ?? null;
  const files = readdirSync(profileDir).filter((f) => f.endsWith('.json')).map((f) => join(profileDir, f));
  const path = file && files.includes(file) ? file : files[0];
  if (!path) {
    console.log('profile: this runtime build gives no profile file');
    return;
  }
  const events = JSON.parse(readFileSync(path, 'utf8'));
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
  if (title) console.log(title);
  console.log(`node kind                 total ms   share   node runs   ms per run (${runs} runs)`);
  for (const [kind, e] of rows) {
    console.log(`${kind.padEnd(24)} ${(e.us / 1000).toFixed(3).padStart(9)}  ${(100 * e.us / total).toFixed(1).padStart(5)} %` +
                `  ${String(e.runs).padStart(9)}  ${(e.us / 1000 / runs).toFixed(3).padStart(9)}`);
  }
}

async function openSession(o, threads, optimized) {
  // The runtime names its profile file itself: a folder of our own finds it.
  const profileDir = o.profile ? mkdtempSync(join(tmpdir(), 'onnx_reference_')) : null;
  const options = { intraOpNumThreads: threads, interOpNumThreads: 1, executionMode: 'sequential',
                    graphOptimizationLevel: 'all', enableProfiling: o.profile,
                    profileFilePrefix: profileDir ? join(profileDir, 'profile') : undefined,
                    // Writing the optimised graph draws a warning that it fits this machine only: it is
                    // read here, on this machine.
                    ...(optimized ? { optimizedModelFilePath: optimized, logSeverityLevel: 3 } : {}),
                    extra: { session: { intra_op: { allow_spinning: o.spinning ? '1' : '0' } },
                             ...(o.disable ? { optimization: { disable_specified_optimizers: o.disable } } : {}) } };
  return { session: await ort.InferenceSession.create(o.model, options), profileDir, threads, runs: 0 };
}

function closeSession(s, title) {
  if (s.profileDir) {
    printProfile(s.session, s.profileDir, title, s.runs);
    rmSync(s.profileDir, { recursive: true, force: true });
  }
  return s.session.release?.();
}

// Answers the driver's requests line by line (see the head of this file).
async function serve(o) {
  const sessions = new Map();
  for (const t of o.threads) sessions.set(t, await openSession(o, t, sessions.size ? null : o.optimized));
  const first = sessions.get(o.threads[0]).session;
  const shape = inputShape(first, o);
  const count = shape.reduce((a, b) => a * b, 1);
  const bytes = readFileSync(o.input);
  if (bytes.length !== count * 4) throw new Error(`${o.input} holds ${bytes.length} bytes, the input needs ${count * 4}`);
  const values = new Float32Array(count);
  for (let i = 0; i < count; ++i) values[i] = bytes.readFloatLE(4 * i);
  const feeds = { [first.inputNames[0]]: new ort.Tensor('float32', values, shape) };
  console.log(`ready ${shape.join('x')}`);
  for await (const line of createInterface({ input: process.stdin })) {
    const [word, arg] = line.trim().split(/\s+/);
    if (word === 'run') {
      const s = sessions.get(Number(arg));
      if (!s) throw new Error(`no session at ${arg} threads`);
      const cpu = process.cpuUsage();
      const start = process.hrtime.bigint();
      await s.session.run(feeds);
      ++s.runs;
      const wall = Number(process.hrtime.bigint() - start) / 1e6;
      const after = process.cpuUsage();
      const ms = (u) => ((u.user + u.system) / 1000).toFixed(4);
      console.log(`ms ${wall.toFixed(4)} ${ms(process.cpuUsage(cpu))} ${ms(cpu)} ${ms(after)}`);
    } else if (word === 'output') {
      const results = await first.run(feeds);
      ++sessions.get(o.threads[0]).runs;
      const out = results[first.outputNames[0]].data;
      writeFileSync(arg, Buffer.from(out.buffer, out.byteOffset, out.byteLength));
      console.log('ok');
    } else if (word === 'quit') {
      break;
    } else {
      throw new Error(`unknown request '${line}'`);
    }
  }
  for (const [t, s] of sessions) await closeSession(s, `runtime profile at ${t} thread(s):`);
  console.log('end');
}

async function main() {
  let o;
  try {
    o = parse(process.argv.slice(2));
  } catch (e) {
    console.error(`onnx_reference: ${e.message}`);
    console.error('usage: node bench/onnx_reference.mjs <model.onnx> [--size WxH] [--batch n] [--threads n] ' +
                  '[--repeats n] [--warmup n] [--profile] [--spinning] [--disable <optimisers>] [--optimized <out.onnx>]\n' +
                  '       node bench/onnx_reference.mjs <model.onnx> --serve --threads 1,2 --input <file> [--profile] ' +
                  '[--spinning] [--disable <optimisers>] [--optimized <out.onnx>]');
    process.exit(2);
  }
  if (o.serve) return serve(o);
  const s = await openSession(o, o.threads[0], o.optimized);
  const session = s.session;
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
  s.runs = o.warmup + o.repeats;
  console.log(`model ${o.model} input ${shape.join('x')} threads ${o.threads[0]} repeats ${o.repeats}`);
  console.log(`median ${median(times).toFixed(3)} ms  fastest ${times[0].toFixed(3)} ms  ` +
              `slowest ${times[times.length - 1].toFixed(3)} ms`);
  await closeSession(s, null);
}

main().catch((e) => {
  console.error(`onnx_reference: ${e.message}`);
  process.exit(1);
});
