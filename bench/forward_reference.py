#!/usr/bin/python3
"""Whole forward pass of a detector cfg through the library (libquillon.so, by ctypes) and, when
PyTorch is installed, through the same network in PyTorch, side by side in one process.

Both load one weights file that this script writes from a seeded generator (batch normalisation
folded into the convolutions, as a detector runs), run the same input, and must agree on the output.
The engines alternate, every thread count in turn, and each figure is the median of the repeats.

    python3 bench/forward_reference.py [--build build-bench] [--cfg cfg/bench_detector.cfg]
                                       [--threads 1,2] [--repeats 21] [--seed 2026]
"""
import argparse
import ctypes
import os
import statistics
import struct
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def read_cfg(path):
    """Sections of a cfg file as (name, {key: value}) in order."""
    sections = []
    for raw in open(path):
        line = raw.split("#")[0].strip()
        if not line:
            continue
        if line.startswith("["):
            sections.append((line.strip("[]"), {}))
        elif "=" in line:
            key, value = line.split("=", 1)
            sections[-1][1][key.strip()] = value.strip()
    return sections


def layer_shapes(sections):
    """The layers after [net] with their input and output shapes (c, h, w), for the kinds the
    detector benchmarks use."""
    net = sections[0][1]
    shape = (int(net.get("channels", 3)), int(net["height"]), int(net["width"]))
    layers = []
    for name, opt in sections[1:]:
        index = len(layers)

        def ref(v):
            v = int(v)
            return v if v >= 0 else index + v

        entry = {"kind": name, "opt": opt, "in": shape}
        if name == "convolutional":
            size, stride = int(opt.get("size", 1)), int(opt.get("stride", 1))
            pad = size // 2 if int(opt.get("pad", 0)) else int(opt.get("padding", 0))
            c, h, w = shape
            entry.update(size=size, stride=stride, pad=pad, filters=int(opt["filters"]),
                         bn=int(opt.get("batch_normalize", 0)), act=opt.get("activation", "logistic"))
            shape = (entry["filters"], (h + 2 * pad - size) // stride + 1, (w + 2 * pad - size) // stride + 1)
        elif name == "maxpool":
            stride = int(opt.get("stride", 1))
            size = int(opt.get("size", stride))
            padding = int(opt.get("padding", size - 1))
            c, h, w = shape
            entry.update(size=size, stride=stride, padding=padding)
            shape = (c, (h + padding - size) // stride + 1, (w + padding - size) // stride + 1)
        elif name == "route":
            sources = [ref(v) for v in opt["layers"].split(",")]
            groups, group_id = int(opt.get("groups", 1)), int(opt.get("group_id", 0))
            entry.update(sources=sources, groups=groups, group_id=group_id)
            c = sum(layers[s]["out"][0] // groups for s in sources)
            shape = (c,) + layers[sources[0]]["out"][1:]
        elif name == "shortcut":
            entry.update(source=ref(opt["from"]), act=opt.get("activation", "linear"))
        elif name == "upsample":
            stride = int(opt.get("stride", 2))
            entry.update(stride=stride)
            shape = (shape[0], shape[1] * stride, shape[2] * stride)
        else:
            raise SystemExit("forward_reference.py: no reference for [%s] layers" % name)
        entry["out"] = shape
        layers.append(entry)
    return layers


def write_weights(layers, path, seed):
    """A weights file of seeded random parameters: header 0, 2, 5, seen; then per convolution the
    biases, the normalisation arrays when it has them, and the weights."""
    rng = np.random.default_rng(seed)
    with open(path, "wb") as f:
        f.write(struct.pack("<iiiQ", 0, 2, 5, 0))
        for l in layers:
            if l["kind"] != "convolutional":
                continue
            n, fan_in = l["filters"], l["in"][0] * l["size"] * l["size"]
            arrays = [rng.uniform(-0.1, 0.1, n)]
            if l["bn"]:
                arrays += [rng.uniform(0.8, 1.2, n), rng.uniform(-0.1, 0.1, n), rng.uniform(0.5, 1.5, n)]
            arrays.append(rng.normal(0, np.sqrt(2.0 / fan_in), n * fan_in))
            for a in arrays:
                f.write(a.astype("<f4").tobytes())


def read_weights(layers, path):
    """Per convolution: folded weights (n, c, k, k) and biases, as the library folds them."""
    data = np.fromfile(path, dtype="<f4", offset=20)
    at, params = 0, {}
    for i, l in enumerate(layers):
        if l["kind"] != "convolutional":
            continue
        n, fan_in = l["filters"], l["in"][0] * l["size"] * l["size"]

        def take(count):
            nonlocal at
            at += count
            return data[at - count:at]

        biases = take(n).astype(np.float64)
        factor = np.ones(n)
        if l["bn"]:
            scales, mean, variance = (take(n).astype(np.float64) for _ in range(3))
            root = np.sqrt(variance + 0.00001)
            biases = biases - scales * mean / root
            factor = scales / root
        weights = take(n * fan_in).reshape(n, fan_in).astype(np.float64) * factor[:, None]
        params[i] = (weights.astype(np.float32).reshape(n, l["in"][0], l["size"], l["size"]),
                     biases.astype(np.float32))
    return params


def torch_model(layers, params):
    import torch
    import torch.nn.functional as F

    convs = {i: (torch.from_numpy(w).contiguous(), torch.from_numpy(b)) for i, (w, b) in params.items()}

    def activate(x, act):
        if act == "leaky":
            return F.leaky_relu(x, 0.1)
        if act == "linear":
            return x
        raise SystemExit("forward_reference.py: no reference for activation %s" % act)

    def forward(x):
        outputs = []
        for i, l in enumerate(layers):
            kind = l["kind"]
            if kind == "convolutional":
                w, b = convs[i]
                x = activate(F.conv2d(x, w, b, stride=l["stride"], padding=l["pad"]), l["act"])
            elif kind == "maxpool":
                p = l["padding"]
                if p:
                    x = F.pad(x, (p // 2, p - p // 2, p // 2, p - p // 2), value=float("-inf"))
                x = F.max_pool2d(x, l["size"], l["stride"])
            elif kind == "route":
                parts = []
                for s in l["sources"]:
                    y = outputs[s]
                    part = y.shape[1] // l["groups"]
                    parts.append(y[:, part * l["group_id"]:part * (l["group_id"] + 1)])
                x = parts[0] if len(parts) == 1 else torch.cat(parts, 1)
            elif kind == "shortcut":
                x = activate(x + outputs[l["source"]], l["act"])
            elif kind == "upsample":
                x = F.interpolate(x, scale_factor=l["stride"], mode="nearest")
            outputs.append(x)
        return x

    return forward


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--cfg", default=os.path.join(ROOT, "cfg", "bench_detector.cfg"))
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--repeats", type=int, default=21)
    ap.add_argument("--seed", type=int, default=2026)
    args = ap.parse_args()
    counts = [int(t) for t in args.threads.split(",")]

    layers = layer_shapes(read_cfg(args.cfg))
    gflop = sum(2.0 * l["filters"] * l["in"][0] * l["size"] ** 2 * l["out"][1] * l["out"][2]
                for l in layers if l["kind"] == "convolutional") / 1e9
    workdir = tempfile.mkdtemp(prefix="quillon_reference_")
    weights_path = os.path.join(workdir, "reference.weights")
    write_weights(layers, weights_path, args.seed)
    c, h, w = layers[0]["in"]
    image = np.random.default_rng(args.seed + 1).uniform(0, 1, (1, c, h, w)).astype(np.float32)

    lib = ctypes.CDLL(os.path.join(args.build, "libquillon.so"))
    lib.load_network_custom.restype = ctypes.c_void_p
    lib.load_network_custom.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
    lib.network_predict_ptr.restype = ctypes.POINTER(ctypes.c_float)
    lib.network_predict_ptr.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.set_cpu_threads.argtypes = [ctypes.c_int]
    sys.stdout.flush()
    net = lib.load_network_custom(args.cfg.encode(), weights_path.encode(), 0, 1)
    pixels = np.ascontiguousarray(image.reshape(-1))
    out_count = int(np.prod(layers[-1]["out"]))

    def quillon_once():
        return lib.network_predict_ptr(net, pixels.ctypes.data)

    engines = {"quillon": (lambda t: lib.set_cpu_threads(t), quillon_once)}
    try:
        import torch
    except ImportError:
        torch = None
        print("PyTorch is not installed (Debian: python3-torch): timing the library alone")
    if torch is not None:
        forward = torch_model(layers, read_weights(layers, weights_path))
        tensor = torch.from_numpy(image)

        def torch_once():
            with torch.no_grad():
                return forward(tensor)

        engines["pytorch"] = (lambda t: torch.set_num_threads(t), torch_once)
        ours = np.ctypeslib.as_array(quillon_once(), shape=(out_count,)).copy()
        theirs = torch_once().numpy().reshape(-1)
        scale = float(np.abs(theirs).max())
        error = float(np.abs(ours - theirs).max()) / scale
        print("outputs agree to %.2e of their largest magnitude (%.3g)" % (error, scale))
        if error > 1e-4:
            raise SystemExit("forward_reference.py: the two engines disagree; not the same network")

    times = {(e, t): [] for e in engines for t in counts}
    cpu = {(e, t): [] for e in engines for t in counts}
    for _ in range(3):  # warm-up: pools, caches, first-call allocations
        for e, (setup, once) in engines.items():
            for t in counts:
                setup(t)
                once()
    for _ in range(args.repeats):
        for t in counts:
            for e, (setup, once) in engines.items():
                setup(t)
                # Let the other engine's waiting threads go to sleep before timing this one.
                time.sleep(0.02)
                start, start_cpu = time.perf_counter(), time.process_time()
                once()
                times[(e, t)].append(time.perf_counter() - start)
                cpu[(e, t)].append(time.process_time() - start_cpu)
    try:
        load = os.getloadavg()[0]
    except OSError:
        load = float("nan")
    print("forward pass of %s (%.3f GFLOP as direct convolution), median of %d, load average %.2f"
          % (os.path.basename(args.cfg), gflop, args.repeats, load))
    med = {k: statistics.median(v) for k, v in times.items()}
    med_cpu = {k: statistics.median(v) for k, v in cpu.items()}
    # Processor time (all threads of the process) beside the wall time: on a shared machine the wall
    # time of one thread counts the other tenants too, while its processor time does not.
    for t in counts:
        line = "threads %d: quillon %.2f ms (%.0f GFLOP/s), cpu %.2f ms" % (
            t, med[("quillon", t)] * 1e3, gflop / med[("quillon", t)], med_cpu[("quillon", t)] * 1e3)
        if "pytorch" in engines:
            line += "; pytorch %.2f ms, cpu %.2f ms; ratio quillon/pytorch %.3f (cpu %.3f)" % (
                med[("pytorch", t)] * 1e3, med_cpu[("pytorch", t)] * 1e3, med[("quillon", t)] / med[("pytorch", t)],
                med_cpu[("quillon", t)] / med_cpu[("pytorch", t)])
        if t != counts[0]:
            line += "; speed-up over %d thread(s) %.2fx" % (counts[0], med[("quillon", counts[0])] / med[("quillon", t)])
        print(line)


if __name__ == "__main__":
    main()
