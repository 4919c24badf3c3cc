#!/usr/bin/python3
"""Our CPU forward pass beside ONNX Runtime on the same network, in one run: fp32 against fp32, our int8
pass against the runtime's 8-bit model, and our bf16 pass beside them, at each thread count.

One weights file written from a seeded generator is loaded by the library (libquillon.so, by ctypes)
and exported as an ONNX model (export_onnx), which bench/onnx_reference.mjs runs in ONNX Runtime as a
server process with one session per thread count. Both engines take the same input and must agree
(relative difference at most 1e-4 of the output's largest magnitude) before anything is timed. The
runtime's 8-bit model (bench/onnx_qdq_model.py, where the onnx package is installed) is the exported
model in quantise-dequantise form with our calibration's ranges and weight scales, which the runtime
fuses into its own 8-bit kernels. Then, at each thread count and for every repeat, the passes (ours
fp32, the runtime's fp32, ours int8, ours bf16, the runtime's 8-bit model) run in turn, one at a time,
the order reversed every other repeat so that a drift of the machine's speed falls on all of them;
each time is the median of the repeats, each ratio the median of the repeats' ratios (a ratio of two
passes taken moments apart). The runtime's threads sleep when a run ends instead of spinning
(--runtime-spinning restores its default); the processor time each process takes while the other
runs is printed, to show that one engine's waiting threads do not eat into the other's turn.

    /usr/bin/python3 bench/onnx_compare.py [--build build] [--cfg cfg/bench_detector.cfg]
                                           [--threads 1,2] [--repeats 11] [--seed 2026] [--profile]
                                           [--no-runtime-int8] [--runtime-spinning] [--keep DIR]
"""
import argparse
import ctypes
import importlib.util
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from forward_reference import layer_shapes, read_cfg, write_weights  # noqa: E402

# The runtime's optimiser left out of the 8-bit model's sessions: it would move the quantisation of the
# second layer's input above the max pooling that reads the single-precision first layer, and the
# runtime pools uint8 in the planar layout several times slower than single precision in its blocked
# one (16 of 34 ms at one thread here). Every other pooling and upsampling already sits between
# quantise-dequantise pairs of one range in the model.
QDQ_SESSION = "QDQPropagationTransformer"

# The processor features that decide which of our kernels run (docs/precision.md) and which the
# runtime's quantised and reduced-precision kernels can use.
FLAGS = ["avx2", "fma", "avx512f", "avx512bw", "avx512vl", "avx512_vnni", "avx_vnni", "avx512_bf16",
         "amx_tile", "amx_int8", "amx_bf16"]


def processor():
    name, flags = "unknown processor", set()
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name") and name == "unknown processor":
                name = line.split(":", 1)[1].strip()
            elif line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    except OSError:
        pass
    return name, " ".join(f if f in flags else "no-" + f for f in FLAGS)


def load_library(build):
    lib = ctypes.CDLL(os.path.join(build, "libquillon.so"))
    lib.load_network_custom.restype = ctypes.c_void_p
    lib.load_network_custom.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
    lib.network_predict_ptr.restype = ctypes.POINTER(ctypes.c_float)
    lib.network_predict_ptr.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.network_output_size.argtypes = [ctypes.c_void_p]
    lib.network_set_precision.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
    lib.network_calibrate.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
    lib.set_cpu_threads.argtypes = [ctypes.c_int]
    lib.built_with_onnx.restype = ctypes.c_bool
    lib.export_onnx.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p,
                                ctypes.c_char_p, ctypes.c_size_t]
    return lib


def write_pictures(workdir, count, c, h, w, seed):
    """Calibration pictures at the network's size (binary PPM, so that nothing resizes them): random
    values, as the timed input; returns the list file and the first picture as the network reads it
    (planar, 0 to 1), which is the timed input, so that the calibration covers it."""
    rng = np.random.default_rng(seed)
    names, first = [], None
    for i in range(count):
        picture = rng.integers(0, 256, (h, w, c), dtype=np.uint8)
        if first is None:
            first = (picture.transpose(2, 0, 1).astype("<f4") / 255).reshape(1, c, h, w)
        path = os.path.join(workdir, "calibration_%02d.ppm" % i)
        with open(path, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (w, h))
            f.write(picture.tobytes())
        names.append(path)
    listing = os.path.join(workdir, "calibration.txt")
    with open(listing, "w") as f:
        f.write("\n".join(names) + "\n")
    return listing, first


class quiet:
    """The library's messages (network summaries, loading) go to a log file while inside; they are
    shown if what runs inside fails."""

    def __init__(self, log):
        self.log = log

    def __enter__(self):
        sys.stdout.flush()
        sys.stderr.flush()
        self.saved = [os.dup(1), os.dup(2)]
        self.file = open(self.log, "ab")
        self.start = self.file.tell()
        for fd in (1, 2):
            os.dup2(self.file.fileno(), fd)

    def __exit__(self, kind, value, trace):
        for fd, saved in zip((1, 2), self.saved):
            os.dup2(saved, fd)
            os.close(saved)
        self.file.close()
        if kind is not None:
            with open(self.log, "rb") as f:
                f.seek(self.start)
                sys.stderr.write(f.read().decode(errors="replace"))
        return False


class Runtime:
    """bench/onnx_reference.mjs in its serving mode: one request, one answer line."""

    def __init__(self, model, input_path, counts, profile, spinning=False, disable=None, optimized=None):
        command = ["node", os.path.join(HERE, "onnx_reference.mjs"), model, "--serve", "--input", input_path,
                   "--threads", ",".join(map(str, counts))]
        if profile:
            command.append("--profile")
        if spinning:
            command.append("--spinning")
        if disable:
            command += ["--disable", disable]
        if optimized:
            command += ["--optimized", optimized]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.answer("ready")
        # The process's processor time between its runs (while the other engines run), and the wall
        # time that took: (processor seconds, wall seconds) since the last reset.
        self.last = None
        self.idle = [0.0, 0.0]

    def answer(self, expected):
        line = self.process.stdout.readline()
        if not line.startswith(expected):
            self.process.kill()
            raise SystemExit("onnx_compare.py: the runtime answered %r (wanted %s)" % (line.strip(), expected))
        return line.split()[1:]

    def run(self, threads):
        asked = time.perf_counter()
        self.process.stdin.write("run %d\n" % threads)
        wall, cpu, before, after = (float(v) / 1e3 for v in self.answer("ms"))
        if self.last is not None:
            self.idle[0] += before - self.last[0]
            self.idle[1] += asked - self.last[1]
        self.last = (after, time.perf_counter())
        return wall, cpu

    def reset_idle(self):
        self.last = None
        self.idle = [0.0, 0.0]

    def output(self, path):
        self.process.stdin.write("output %s\n" % path)
        self.answer("ok")
        return np.fromfile(path, dtype="<f4")

    def close(self):
        """The profile tables, if any, as the runtime prints them."""
        self.process.stdin.write("quit\n")
        self.process.stdin.close()
        text = self.process.stdout.read()
        self.process.wait()
        return text.rsplit("end", 1)[0]


def relative_error(ours, theirs):
    scale = float(np.abs(theirs).max())
    return float(np.abs(ours - theirs).max()) / scale, scale


def layer_profile(lib, cfg, weights, pixels, counts, repeats):
    """Our time per layer without help from the library: networks built from the first k layers of the
    cfg (the same weights) are run in pairs, prefix k - 1 then prefix k, and layer k's time is the
    median of the pairs' differences, in processor time (all threads), which other tenants of the
    machine disturb less than wall time. Still rough: a difference of two passes."""
    text = open(cfg).read()
    starts = [m.start() for m in re.finditer(r"^\s*\[", text, re.M)]
    layers = layer_shapes(read_cfg(cfg))
    workdir = os.path.dirname(weights)
    log = os.path.join(workdir, "library.log")

    def pass_seconds(net):
        if net is None:
            return 0.0
        start = time.process_time()
        lib.network_predict_ptr(net, pixels)
        return time.process_time() - start

    layer_ms = {t: [] for t in counts}
    previous = None
    for k in range(1, len(layers) + 1):
        path = os.path.join(workdir, "prefix_%d.cfg" % k)
        with open(path, "w") as f:
            f.write(text[:starts[k + 1]] if k + 1 < len(starts) else text)
        with quiet(log):
            net = lib.load_network_custom(path.encode(), weights.encode(), 0, 1)
        for t in counts:
            lib.set_cpu_threads(t)
            pass_seconds(previous), pass_seconds(net)
            differences = [-pass_seconds(previous) + pass_seconds(net) for _ in range(repeats)]
            layer_ms[t].append(statistics.median(differences) * 1e3)
        if previous is not None:
            lib.free_network_ptr(ctypes.c_void_p(previous))
        previous = net
    lib.free_network_ptr(ctypes.c_void_p(previous))
    for t in counts:
        print("our profile at %d thread(s) (processor ms, median of %d paired prefix differences):" % (t, repeats))
        by_kind = {}
        for i, l in enumerate(layers):
            by_kind.setdefault(l["kind"], [0.0, 0])
            by_kind[l["kind"]][0] += layer_ms[t][i]
            by_kind[l["kind"]][1] += 1
            shape = "%dx%dx%d -> %dx%dx%d" % (l["in"] + l["out"])
            print("  %3d %-14s %-28s %8.3f ms" % (i, l["kind"], shape, layer_ms[t][i]))
        total = sum(v[0] for v in by_kind.values()) or 1
        print("  layer kind               ms   share  layers")
        for kind, (ms, n) in sorted(by_kind.items(), key=lambda e: -e[1][0]):
            print("  %-16s %9.3f  %5.1f %%  %6d" % (kind, ms, 100 * ms / total, n))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--cfg", default=os.path.join(ROOT, "cfg", "bench_detector.cfg"))
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--repeats", type=int, default=11)
    ap.add_argument("--seed", type=int, default=2026)
    ap.add_argument("--calibration-pictures", type=int, default=16)
    ap.add_argument("--profile", action="store_true",
                    help="the runtime's time per node kind and ours per layer, after the timings")
    ap.add_argument("--no-runtime-int8", action="store_true",
                    help="leave out the runtime's 8-bit model (bench/onnx_qdq_model.py)")
    ap.add_argument("--runtime-spinning", action="store_true",
                    help="let the runtime's threads spin after a run (its default) in the timed sessions")
    ap.add_argument("--keep", metavar="DIR", help="write the weights, model and calibration here and keep them")
    args = ap.parse_args()
    counts = [int(t) for t in args.threads.split(",")]
    if args.repeats < 1 or not counts or min(counts) < 1:
        raise SystemExit("onnx_compare.py: --repeats and --threads need whole numbers >= 1")
    if shutil.which("node") is None:
        raise SystemExit("onnx_compare.py: node is not installed (scripts/bootstrap.sh installs it)")
    if not os.path.isdir(os.path.join(ROOT, "tests", "export", "runtime", "node_modules", "onnxruntime-node")):
        raise SystemExit("onnx_compare.py: ONNX Runtime is not installed in tests/export/runtime "
                         "(scripts/bootstrap.sh installs it)")

    name, flags = processor()
    print("processor: %s" % name)
    print("flags: %s" % flags)
    workdir = args.keep or tempfile.mkdtemp(prefix="quillon_onnx_compare_")
    os.makedirs(workdir, exist_ok=True)
    layers = layer_shapes(read_cfg(args.cfg))
    weights = os.path.join(workdir, "compare.weights")
    write_weights(layers, weights, args.seed)
    c, h, w = layers[0]["in"]
    listing, image = write_pictures(workdir, args.calibration_pictures, c, h, w, args.seed + 1)
    pixels = np.ascontiguousarray(image.reshape(-1))
    input_path = os.path.join(workdir, "input.f32")
    pixels.tofile(input_path)

    lib = load_library(args.build)
    if not lib.built_with_onnx():
        raise SystemExit("onnx_compare.py: this library was built without ONNX support")
    model = os.path.join(workdir, "compare.onnx")
    message = ctypes.create_string_buffer(512)
    with quiet(os.path.join(workdir, "library.log")):
        exported = lib.export_onnx(args.cfg.encode(), weights.encode(), model.encode(), None, message, len(message))
    if exported != 0:
        raise SystemExit("onnx_compare.py: export failed: %s" % message.value.decode())

    nets = {}
    calibration = os.path.join(workdir, "compare.calibration")
    log = os.path.join(workdir, "library.log")
    print("library messages: %s" % log)
    with quiet(log):
        for precision in ("fp32", "int8", "bf16"):
            nets[precision] = lib.load_network_custom(args.cfg.encode(), weights.encode(), 0, 1)
        if lib.network_calibrate(nets["int8"], listing.encode(), calibration.encode()) <= 0:
            raise SystemExit("onnx_compare.py: calibration failed")
        for precision in ("int8", "bf16"):
            if lib.network_set_precision(nets[precision], precision.encode(), calibration.encode()) != 0:
                raise SystemExit("onnx_compare.py: the library refused precision %s" % precision)
    out_count = lib.network_output_size(nets["fp32"])

    def ours(precision):
        net = nets[precision]
        return lambda: lib.network_predict_ptr(net, pixels.ctypes.data)

    # The runtime's 8-bit counterpart of our int8 pass (bench/onnx_qdq_model.py), when the onnx
    # package is there to write it.
    int8_model = None
    if not args.no_runtime_int8:
        if importlib.util.find_spec("onnx") is None:
            print("no 8-bit model for the runtime: the onnx Python package is missing (Debian: python3-onnx)")
        else:
            from onnx_qdq_model import make_qdq_model, output_ranges, runtime_kernels
            int8_model = os.path.join(workdir, "compare_int8.onnx")
            with quiet(log):
                lib.set_cpu_threads(counts[0])
                count = make_qdq_model(model, calibration, int8_model,
                                       lambda ks: output_ranges(lib, args.cfg, weights, listing, ks))
                # The same without the roundings of the convolutions' outputs: our arithmetic, unfused.
                check_model = os.path.join(workdir, "compare_int8_unfused.onnx")
                make_qdq_model(model, calibration, check_model, lambda ks: {}, fused=False)
            print("the runtime's 8-bit model: %d convolutions in 8-bit (quantise-dequantise form)" % count)
            int8_count = count

    # Profiling slows the runtime down: the timed sessions run without it.
    runtimes = {"runtime": Runtime(model, input_path, counts, False, args.runtime_spinning)}
    if int8_model:
        runtimes["runtime-int8"] = Runtime(int8_model, input_path, counts, False, args.runtime_spinning, QDQ_SESSION)
    runtime = runtimes["runtime"]
    try:
        lib.set_cpu_threads(counts[0])
        reference = np.ctypeslib.as_array(ours("fp32")(), shape=(out_count,)).copy()
        theirs = runtime.output(os.path.join(workdir, "runtime_output.f32"))
        if theirs.size != out_count:
            raise SystemExit("onnx_compare.py: the runtime gives %d values, the library %d" % (theirs.size, out_count))
        error, scale = relative_error(reference, theirs)
        print("fp32 outputs agree to %.2e of their largest magnitude (%.3g)" % (error, scale))
        if error > 1e-4:
            raise SystemExit("onnx_compare.py: the two engines disagree; not the same network")
        for precision in ("int8", "bf16"):
            low = np.ctypeslib.as_array(ours(precision)(), shape=(out_count,)).copy()
            print("our %s output differs from fp32 by %.2e of its largest magnitude" % (precision,
                                                                                     relative_error(low, reference)[0]))
            if precision == "int8" and int8_model:
                theirs8 = runtimes["runtime-int8"].output(os.path.join(workdir, "runtime_int8_output.f32"))
                print("our int8 output and the runtime's 8-bit model's agree to %.2e of their largest magnitude"
                      " (the runtime's 8-bit model from our fp32: %.2e)"
                      % (relative_error(low, theirs8)[0], relative_error(theirs8, reference)[0]))
                # Which kernels the runtime runs the 8-bit model with: one 8-bit convolution per
                # 8-bit layer, or it is no reference for our 8-bit speed.
                optimized = os.path.join(workdir, "compare_int8_optimized.onnx")
                Runtime(int8_model, input_path, counts[:1], False, disable=QDQ_SESSION, optimized=optimized).close()
                kinds = runtime_kernels(optimized)
                print("the runtime runs its 8-bit model as: " + ", ".join("%d %s" % (n, k) for k, n in kinds.most_common()))
                if kinds["QLinearConv"] + kinds["NhwcQLinearConv"] < int8_count:
                    raise SystemExit("onnx_compare.py: the runtime did not make all %d convolutions 8-bit" % int8_count)
                unfused = Runtime(check_model, input_path, counts[:1], False)
                try:
                    theirs8 = unfused.output(os.path.join(workdir, "runtime_int8_unfused_output.f32"))
                finally:
                    unfused.close()
                print("our int8 output and the runtime's run of the same model without the roundings of the 8-bit "
                      "convolutions' outputs (our arithmetic, unfused) agree to %.2e" % relative_error(low, theirs8)[0])

        # Our process's processor time between our runs (our pool's waiting threads, and this script
        # sleeping and talking to the runtimes), and the wall time that took.
        ours_idle = {"last": None, "sums": [0.0, 0.0]}

        def timed(engine, t):
            if engine in runtimes:
                return runtimes[engine].run(t)
            lib.set_cpu_threads(t)
            once = ours(engine)
            start, start_cpu = time.perf_counter(), time.process_time()
            if ours_idle["last"] is not None:
                ours_idle["sums"][0] += start_cpu - ours_idle["last"][0]
                ours_idle["sums"][1] += start - ours_idle["last"][1]
            once()
            ours_idle["last"] = (time.process_time(), time.perf_counter())
            return ours_idle["last"][1] - start, ours_idle["last"][0] - start_cpu

        engines = ["fp32", "runtime", "int8", "bf16"] + (["runtime-int8"] if int8_model else [])
        wall = {(e, t): [] for e in engines for t in counts}
        cpu = {(e, t): [] for e in engines for t in counts}
        runtime_idle = {}
        for t in counts:
            for _ in range(2):  # warm-up: pools, caches, first-call allocations
                for e in engines:
                    timed(e, t)
            ours_idle["last"], ours_idle["sums"] = None, [0.0, 0.0]
            for r in runtimes.values():
                r.reset_idle()
            for r in range(args.repeats):
                for e in engines if r % 2 == 0 else engines[::-1]:
                    # Let the other engine's waiting threads go to sleep before timing this one.
                    time.sleep(0.02)
                    seconds, seconds_cpu = timed(e, t)
                    wall[(e, t)].append(seconds)
                    cpu[(e, t)].append(seconds_cpu)
            runtime_idle[t] = {e: list(r.idle) for e, r in runtimes.items()}
            runtime_idle[t]["ours"] = list(ours_idle["sums"])
        for r in runtimes.values():
            r.close()
    except BaseException:
        for r in runtimes.values():
            r.process.kill()
        raise

    try:
        load = " ".join("%.2f" % v for v in os.getloadavg())
    except OSError:
        load = "unknown"
    print("forward pass of %s, %dx%d, median of %d alternating runs, load average %s" % (
        os.path.basename(args.cfg), w, h, args.repeats, load))
    print("(wall ms; processor ms of the whole process in brackets; ratios: medians of the paired runs' ratios)")

    def ms(e, t):
        return "%.2f (%.2f)" % (statistics.median(wall[(e, t)]) * 1e3, statistics.median(cpu[(e, t)]) * 1e3)

    def ratio(a, b, t):
        return statistics.median(x / y for x, y in zip(wall[(a, t)], wall[(b, t)]))

    for t in counts:
        print("threads %d:" % t)
        print("  fp32  ours %s ms, runtime %s ms, ours/runtime %.3f" % (ms("fp32", t), ms("runtime", t),
                                                                        ratio("fp32", "runtime", t)))
        for p in ("int8", "bf16"):
            print("  %s  ours %s ms, /our fp32 %.3f, /runtime fp32 %.3f" % (p, ms(p, t), ratio(p, "fp32", t),
                                                                           ratio(p, "runtime", t)))
        if int8_model:
            print("  int8  the runtime's 8-bit model %s ms, /runtime fp32 %.3f; ours int8/runtime int8 %.3f" % (
                ms("runtime-int8", t), ratio("runtime-int8", "runtime", t), ratio("int8", "runtime-int8", t)))
        # Each engine's waiting: a process that takes processor time while the other runs takes it
        # from the other's turn.
        names = {"ours": "ours", "runtime": "the runtime's fp32", "runtime-int8": "the runtime's 8-bit"}
        print("  processor time between its runs: " + ", ".join("%s %.2f ms in %.0f ms (%.1f %% of a core)" % (
            names[e], c * 1e3, w * 1e3, 100 * c / w if w > 0 else 0) for e, (c, w) in runtime_idle[t].items()))
    if args.profile:
        for title, path, disable in (("fp32 model", model, None), ("8-bit model", int8_model, QDQ_SESSION)):
            if path is None:
                continue
            print("the runtime's %s:" % title)
            profiled = Runtime(path, input_path, counts, True, args.runtime_spinning, disable)
            for t in counts:
                for _ in range(args.repeats):
                    profiled.run(t)
            print(profiled.close().rstrip())
        layer_profile(lib, args.cfg, weights, pixels.ctypes.data, counts, args.repeats)
    for net in nets.values():
        lib.free_network_ptr(ctypes.c_void_p(net))
    if not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
