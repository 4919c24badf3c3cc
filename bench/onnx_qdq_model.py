#!/usr/bin/python3
"""The runtime's 8-bit model: an exported fp32 model quantised in quantise-dequantise (QDQ) form from our
calibration file, so that the runtime's graph optimiser fuses it into its own 8-bit kernels.

Every convolution the calibration file lists (the layers our int8 pass runs in 8-bit) reads:
  - its input through QuantizeLinear / DequantizeLinear to uint8 with the file's range (scale and zero
    point as our 8-bit pass derives them);
  - its weights as int8 with the file's symmetric per-filter scales (DequantizeLinear on axis 0), its
    bias as int32 at input scale x filter scale;
and its output goes through a QuantizeLinear / DequantizeLinear pair too: the runtime makes an 8-bit
convolution only of DequantizeLinear -> Conv -> QuantizeLinear. A leaky activation then reads that
uint8 output and is quantised again (the runtime's 8-bit leaky, a table lookup). Our 8-bit layers write
single precision instead, so the convolution's output is an extra rounding step that ours does not
take; the output's range before the activation follows from the range after it (the activation is
monotone: the negative end divided by the slope).

Pooling, upsampling, routes (Concat, Slice) and the shortcut's Add sit between the pairs so that the
runtime keeps them in 8-bit: a max pooling or upsampling reads and writes the range of the
convolution its output feeds (taking the maximum or copying commutes with quantisation, so this adds
no rounding), concatenations and sums get a range of their own. Ranges that the calibration file does
not hold (outputs not read directly by an 8-bit layer) are measured the way the library calibrates:
each picture's 0.01 % and 99.99 % quantiles of the layer's output in our single-precision pass (a
network of the cfg's first layers up to that one), averaged over the pictures and widened to hold 0;
the network's own outputs take the extremes over the pictures instead, since no layer of ours
quantises (and clips) them.

    /usr/bin/python3 bench/onnx_qdq_model.py <model.onnx> <calibration> <out.onnx> \\
        --build build --cfg <cfg> --weights <weights> --pictures <picture list> [--unfused]

--unfused writes the model with only the convolutions' inputs and weights quantised (our int8
arithmetic exactly, no rounding of their outputs or biases), which the runtime runs unfused: a check
of our arithmetic, slow.

Needs the onnx Python package (Debian: python3-onnx) and, for the measured ranges, libquillon.so.
Nodes are found by the exporter's names: layer k's start with "l<k>_".
"""
import argparse
import ctypes
import os
import re
import tempfile

import numpy as np

QUANTILE = 0.9999  # the library's calibration quantile (src/core/precision.h)
# Operators that take the maximum or copy values: quantising before or after them is the same.
ORDER_PRESERVING = ("MaxPool", "Resize")


def read_calibration(path):
    """{layer index: (lo, hi, per-filter weight scales)} of a calibration file."""
    lines = open(path).read().split("\n")
    if not lines or not lines[0].startswith("quillon-calibration 1"):
        raise SystemExit("onnx_qdq_model.py: %s is not a calibration file" % path)
    entries, current = {}, None
    for line in lines[1:]:
        if line.startswith("#") or not line.strip():
            continue
        m = re.match(r"layer (\d+) (\S+) groups (\d+) rows (\d+) .* range (\S+) (\S+)$", line)
        if m:
            current = []
            entries[int(m.group(1))] = (float.fromhex(m.group(5)), float.fromhex(m.group(6)), current,
                                        int(m.group(3)) * int(m.group(4)))
        elif line.strip() == "end":
            break
        elif line.startswith("scales") or line.startswith("layers"):
            continue
        elif current is not None:
            current.extend(float.fromhex(v) for v in line.split())
    return {k: (lo, hi, np.array(s, np.float32)) for k, (lo, hi, s, rows) in entries.items() if len(s) == rows}


def quantization(lo, hi):
    """Scale and uint8 zero point of a range, as our 8-bit pass takes them (float32 arithmetic)."""
    lo, hi = np.float32(min(lo, 0.0)), np.float32(max(hi, 0.0))
    if not hi - lo > np.float32(1e-30):
        hi = lo + np.float32(1)
    scale = np.float32((hi - lo) / np.float32(255))
    return scale, int(np.clip(np.rint(-lo / scale), 0, 255))


def picture_range(values):
    """One picture's low and high quantile, picked as the library picks them."""
    n = values.size
    low, high = int((1 - QUANTILE) * (n - 1)), int(QUANTILE * (n - 1))
    part = np.partition(values, (low, high))
    return float(part[low]), float(part[high])


def output_ranges(lib, cfg, weights, picture_list, wanted):
    """{layer k: (lo, hi, lowest, highest)} of layer k's output in our single-precision pass over the
    pictures: the calibration's range (mean of each picture's quantiles, widened to hold 0) and the
    extremes over all pictures. A network of the cfg's layers 0..k (its output is layer k's) runs every
    picture, resized to the network's size as calibration resizes it."""
    lib.load_network_custom.restype = ctypes.c_void_p
    lib.load_network_custom.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
    lib.network_predict_ptr.restype = ctypes.POINTER(ctypes.c_float)
    lib.network_predict_ptr.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.network_output_size.argtypes = [ctypes.c_void_p]
    lib.free_network_ptr.argtypes = [ctypes.c_void_p]

    class Image(ctypes.Structure):
        _fields_ = [("w", ctypes.c_int), ("h", ctypes.c_int), ("c", ctypes.c_int),
                    ("data", ctypes.POINTER(ctypes.c_float))]

    lib.load_image_color.restype = Image
    lib.load_image_color.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
    lib.resize_image.restype = Image
    lib.resize_image.argtypes = [Image, ctypes.c_int, ctypes.c_int]
    lib.free_image.argtypes = [Image]

    text = open(cfg).read()
    if re.search(r"^\s*letter_box\s*=\s*1", text, re.M):
        raise SystemExit("onnx_qdq_model.py: letterboxed networks are not handled")
    starts = [m.start() for m in re.finditer(r"^\s*\[", text, re.M)]  # [net], then layer k at k + 1
    net_size = {key: int(re.search(r"^\s*%s\s*=\s*(\d+)" % key, text, re.M).group(1)) for key in ("width", "height")}
    pictures = []
    for path in open(picture_list).read().split():
        im = lib.load_image_color(path.encode(), 0, 0)
        sized = lib.resize_image(im, net_size["width"], net_size["height"])
        count = sized.w * sized.h * sized.c
        pictures.append(np.ctypeslib.as_array(sized.data, shape=(count,)).copy())
        lib.free_image(im)
        lib.free_image(sized)
    ranges = {}
    with tempfile.TemporaryDirectory(prefix="onnx_qdq_model_") as workdir:
        for k in sorted(wanted):
            path = os.path.join(workdir, "prefix_%d.cfg" % k)
            with open(path, "w") as f:
                f.write(text[:starts[k + 2]] if k + 2 < len(starts) else text)
            net = lib.load_network_custom(path.encode(), weights.encode(), 0, 1)
            size = lib.network_output_size(net)
            sums, lowest, highest = np.zeros(2), 0.0, 0.0
            for pixels in pictures:
                out = np.ctypeslib.as_array(lib.network_predict_ptr(net, pixels.ctypes.data), shape=(size,))
                sums += picture_range(out)
                lowest, highest = min(lowest, float(out.min())), max(highest, float(out.max()))
            lib.free_network_ptr(net)
            ranges[k] = (min(sums[0] / len(pictures), 0.0), max(sums[1] / len(pictures), 0.0), lowest, highest)
    return ranges


def layer_of(name):
    m = re.match(r"l(\d+)_", name)
    return int(m.group(1)) if m else -1


def make_qdq_model(model_path, calibration_path, out_path, measure, fused=True):
    """Writes the QDQ model; measure(layers) gives {k: (lo, hi, lowest, highest)} of those layers'
    outputs (output_ranges).
    With fused False, only the 8-bit convolutions' inputs and weights are quantised: our int8
    pass's arithmetic exactly, which the runtime cannot fuse (it runs the DequantizeLinear nodes and a
    single-precision convolution): a check of our arithmetic, not a reference for speed.
    Returns the number of 8-bit convolutions."""
    import onnx
    from onnx import helper, numpy_helper

    model = onnx.load(model_path)
    graph = model.graph
    entries = read_calibration(calibration_path)
    initializers = {i.name: i for i in graph.initializer}
    producer = {o: n for n in graph.node for o in n.output}
    consumers = {}
    for n in graph.node:
        for i in n.input:
            consumers.setdefault(i, []).append(n)

    graph_outputs = {o.name for o in graph.output}

    def sole_consumer(tensor):
        users = consumers.get(tensor, [])
        return users[0] if len(users) == 1 else None

    convs = [n for n in graph.node if n.op_type == "Conv" and layer_of(n.name) in entries]
    if len(convs) != len(entries):
        raise SystemExit("onnx_qdq_model.py: found %d of the %d convolutions the calibration lists"
                         % (len(convs), len(entries)))

    ranges = {}  # tensor -> (lo, hi)
    # The input of every 8-bit convolution: the file's range, also before the max pooling or upsampling
    # that makes it from an 8-bit tensor, so that those run on uint8. (From a single-precision layer,
    # such as the first, the runtime pools faster in single precision, in its blocked layout.)
    eight_bit = {n.output[0] for n in graph.node if layer_of(n.name) in entries or n.op_type in ("Concat", "Add")}
    for conv in convs:
        lo, hi, _ = entries[layer_of(conv.name)]
        tensor = conv.input[0]
        ranges[tensor] = (lo, hi)
        chain = []
        while True:
            made_by = producer.get(tensor)
            if made_by is None or made_by.op_type not in ORDER_PRESERVING or sole_consumer(made_by.input[0]) is not made_by:
                break
            tensor = made_by.input[0]
            chain.append(tensor)
        if fused and chain and chain[-1] in eight_bit:
            for tensor in chain:
                ranges.setdefault(tensor, (lo, hi))

    # Each 8-bit convolution's output after its activation: a range already given, else measured;
    # what max pooling, upsampling or a slice makes of an 8-bit tensor keeps its range; concatenations
    # and sums of 8-bit tensors get their layer's measured range (a join's output is its layer's).
    memo = {}

    def measured(k):
        if k not in memo:
            memo.update(measure([k]))
            if k not in memo:
                raise SystemExit("onnx_qdq_model.py: no range measured for layer %d" % k)
        return memo[k]

    activation = {}
    for conv in convs:
        after = sole_consumer(conv.output[0])
        activation[conv.name] = after if after is not None and after.op_type == "LeakyRelu" else None
        output = (activation[conv.name] or conv).output[0]
        if fused and output not in ranges:
            # An output no layer reads again (the network's) is not clipped: the extremes, not the quantiles.
            final = all(n.op_type == "Identity" and n.output[0] in graph_outputs for n in consumers.get(output, []))
            ranges[output] = measured(layer_of(conv.name))[2:] if final else measured(layer_of(conv.name))[:2]
    changed = fused
    while changed:
        changed = False
        for n in graph.node:
            if n.output[0] in ranges:
                continue
            if n.op_type in ORDER_PRESERVING + ("Slice",) and n.input[0] in ranges:
                ranges[n.output[0]] = ranges[n.input[0]]
            elif n.op_type in ("Concat", "Add") and layer_of(n.name) >= 0 and all(i in ranges for i in n.input):
                ranges[n.output[0]] = measured(layer_of(n.name))[:2]
            else:
                continue
            changed = True
    # Before the activation: the same range with its negative end divided by the slope.
    for conv in convs:
        act = activation[conv.name]
        if fused and act is not None:
            lo, hi = ranges[act.output[0]]
            alpha = next((helper.get_attribute_value(a) for a in act.attribute if a.name == "alpha"), 0.01)
            ranges[conv.output[0]] = (lo / alpha if lo < 0 else lo, hi)

    def constant(array, name):
        graph.initializer.append(numpy_helper.from_array(array, name))
        return name

    params = {}
    for tensor, (lo, hi) in ranges.items():
        scale, zero = quantization(lo, hi)
        params[tensor] = (scale, zero)

    nodes, replaced = [], {}
    for tensor in ranges:
        replaced[tensor] = tensor + "_dq"

    def pair(tensor):
        """QuantizeLinear / DequantizeLinear of a tensor; its readers read the second's output."""
        scale, zero = params[tensor]
        s = constant(np.array(scale, np.float32), tensor + "_scale")
        z = constant(np.array(zero, np.uint8), tensor + "_zero")
        return [helper.make_node("QuantizeLinear", [tensor, s, z], [tensor + "_q"], name=tensor + "_quantise"),
                helper.make_node("DequantizeLinear", [tensor + "_q", s, z], [tensor + "_dq"], name=tensor + "_dequantise")]

    for name in [i.name for i in graph.input if i.name in ranges]:
        nodes.extend(pair(name))
    for node in graph.node:
        # Fused, every reader of a quantised tensor reads it in 8-bit (the runtime's 8-bit sums and
        # concatenations); unfused, only the 8-bit convolutions do, as in our pass.
        inputs = [replaced.get(i, i) if fused or node in convs else i for i in node.input]
        if node in convs:
            index = layer_of(node.name)
            _, _, w_scales = entries[index]
            weights = numpy_helper.to_array(initializers[node.input[1]]).astype(np.float32)
            if weights.shape[0] != w_scales.size:
                raise SystemExit("onnx_qdq_model.py: layer %d has %d filters, its calibration %d scales"
                                 % (index, weights.shape[0], w_scales.size))
            inverse = (np.float32(1) / w_scales).reshape(-1, 1, 1, 1)
            q = np.clip(np.rint(weights * inverse), -127, 127).astype(np.int8)
            base = "l%d_qdq" % index
            filters = w_scales.size
            nodes.append(helper.make_node(
                "DequantizeLinear", [constant(q, base + "_weights"), constant(w_scales, base + "_weight_scales"),
                                     constant(np.zeros(filters, np.int8), base + "_weight_zeros")],
                [base + "_w"], name=base + "_weights_dequantise", axis=0))
            inputs[1] = base + "_w"
            # Unfused, the bias stays single precision, added as ours adds it.
            if fused and len(node.input) > 2:
                bias = numpy_helper.to_array(initializers[node.input[2]]).astype(np.float32)
                b_scales = (params[node.input[0]][0] * w_scales).astype(np.float32)
                qb = np.rint(bias / b_scales).astype(np.int32)
                nodes.append(helper.make_node(
                    "DequantizeLinear", [constant(qb, base + "_bias"), constant(b_scales, base + "_bias_scales"),
                                         constant(np.zeros(filters, np.int32), base + "_bias_zeros")],
                    [base + "_b"], name=base + "_bias_dequantise", axis=0))
                inputs[2] = base + "_b"
        del node.input[:]
        node.input.extend(inputs)
        nodes.append(node)
        for o in node.output:
            if o in ranges:
                nodes.extend(pair(o))
    del graph.node[:]
    graph.node.extend(nodes)
    # Drop the single-precision weights no node reads any more.
    used = {i for n in graph.node for i in n.input}
    kept = [i for i in graph.initializer if i.name in used]
    del graph.initializer[:]
    graph.initializer.extend(kept)
    onnx.checker.check_model(model)
    onnx.save(model, out_path)
    return len(convs)


def runtime_kernels(optimized_path):
    """Node kinds of the graph the runtime runs (written by onnx_reference.mjs --optimized), with the
    domain of its own kernels where it is not the standard one: Counter {kind: nodes}."""
    import collections
    import onnx

    graph = onnx.load(optimized_path, load_external_data=False).graph
    return collections.Counter(n.op_type if n.domain in ("", "com.microsoft") else "%s.%s" % (n.domain, n.op_type)
                               for n in graph.node)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("model")
    ap.add_argument("calibration")
    ap.add_argument("out")
    ap.add_argument("--build", default="build", help="the folder holding libquillon.so")
    ap.add_argument("--cfg", required=True)
    ap.add_argument("--weights", required=True)
    ap.add_argument("--pictures", required=True, help="the picture list the calibration was measured on")
    ap.add_argument("--unfused", action="store_true",
                    help="quantise only the 8-bit convolutions' inputs: our arithmetic, which the runtime does not fuse")
    args = ap.parse_args()
    lib = ctypes.CDLL(os.path.join(args.build, "libquillon.so"))
    count = make_qdq_model(args.model, args.calibration, args.out,
                           lambda layers: output_ranges(lib, args.cfg, args.weights, args.pictures, layers),
                           fused=not args.unfused)
    print("%s: %d convolutions in 8-bit" % (args.out, count))


if __name__ == "__main__":
    main()
