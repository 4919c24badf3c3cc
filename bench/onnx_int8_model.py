#!/usr/bin/python3
"""An 8-bit model for ONNX Runtime from an exported fp32 model and our calibration file, the same
arithmetic as our int8 pass: each convolution the file lists reads its input quantised to uint8 with
the file's per-tensor range (QuantizeLinear), multiplies it with int8 weights quantised per filter
with the file's scales (ConvInteger, 32-bit sums), and turns the sums back to single precision with
input scale x filter scale and the bias before the activation. The runtime's graph optimiser would make
an 8-bit convolution of the quantise-dequantise form only with the convolution's output quantised
too, which our 8-bit layers do not do and our file has no ranges for; the integer operators need none.

    /usr/bin/python3 bench/onnx_int8_model.py <model.onnx> <calibration file> <out.onnx>

Needs the onnx Python package (Debian: python3-onnx). Convolution nodes are found by the exporter's
names: layer k's start with "l<k>_".
"""
import re
import sys

import numpy as np


def read_calibration(path):
    """{layer index: (lo, hi, per-filter weight scales)} of a calibration file."""
    lines = open(path).read().split("\n")
    if not lines or not lines[0].startswith("quillon-calibration 1"):
        raise SystemExit("onnx_int8_model.py: %s is not a calibration file" % path)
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


def input_quantization(lo, hi):
    """Scale and zero point of a layer input, as our 8-bit pass takes them (float32 arithmetic)."""
    lo, hi = np.float32(min(lo, 0.0)), np.float32(max(hi, 0.0))
    if not hi - lo > np.float32(1e-30):
        hi = lo + np.float32(1)
    scale = np.float32((hi - lo) / np.float32(255))
    return scale, int(np.clip(np.rint(-lo / scale), 0, 255))


def make_int8_model(model_path, calibration_path, out_path):
    import onnx
    from onnx import helper, numpy_helper

    model = onnx.load(model_path)
    graph = model.graph
    entries = read_calibration(calibration_path)
    initializers = {i.name: i for i in graph.initializer}
    nodes, replaced = [], 0
    for node in graph.node:
        m = re.match(r"l(\d+)_", node.name)
        index = int(m.group(1)) if m else -1
        if node.op_type != "Conv" or index not in entries:
            nodes.append(node)
            continue
        lo, hi, scales = entries[index]
        weights = numpy_helper.to_array(initializers[node.input[1]]).astype(np.float32)
        if weights.shape[0] != scales.size:
            raise SystemExit("onnx_int8_model.py: layer %d has %d filters, its calibration %d scales"
                             % (index, weights.shape[0], scales.size))
        x_scale, x_zero = input_quantization(lo, hi)
        inverse = (np.float32(1) / scales).reshape(-1, 1, 1, 1)
        q = np.clip(np.rint(weights * inverse), -127, 127).astype(np.int8)
        factor = (x_scale * scales).astype(np.float32).reshape(1, -1, 1, 1)
        name = "l%d_int8" % index
        graph.initializer.extend([
            numpy_helper.from_array(np.array(x_scale, np.float32), name + "_x_scale"),
            numpy_helper.from_array(np.array(x_zero, np.uint8), name + "_x_zero"),
            numpy_helper.from_array(q, name + "_weights"),
            numpy_helper.from_array(np.array(0, np.int8), name + "_w_zero"),  # symmetric: zero for every filter
            numpy_helper.from_array(factor, name + "_factor"),
        ])
        attributes = {a.name: helper.get_attribute_value(a) for a in node.attribute}
        nodes.append(helper.make_node("QuantizeLinear", [node.input[0], name + "_x_scale", name + "_x_zero"],
                                      [name + "_x"], name=name + "_quantise"))
        nodes.append(helper.make_node("ConvInteger", [name + "_x", name + "_weights", name + "_x_zero", name + "_w_zero"],
                                      [name + "_sums"], name=name + "_conv", **attributes))
        nodes.append(helper.make_node("Cast", [name + "_sums"], [name + "_float"], name=name + "_cast",
                                      to=onnx.TensorProto.FLOAT))
        scaled = name + "_scaled" if len(node.input) > 2 else node.output[0]
        nodes.append(helper.make_node("Mul", [name + "_float", name + "_factor"], [scaled], name=name + "_scale"))
        if len(node.input) > 2:
            bias = numpy_helper.to_array(initializers[node.input[2]]).astype(np.float32).reshape(1, -1, 1, 1)
            graph.initializer.append(numpy_helper.from_array(bias, name + "_bias"))
            nodes.append(helper.make_node("Add", [scaled, name + "_bias"], [node.output[0]], name=name + "_bias"))
        replaced += 1
    if replaced != len(entries):
        raise SystemExit("onnx_int8_model.py: found %d of the %d convolutions the calibration lists"
                         % (replaced, len(entries)))
    del graph.node[:]
    graph.node.extend(nodes)
    # Drop the single-precision weights no node reads any more.
    used = {i for n in graph.node for i in n.input}
    kept = [i for i in graph.initializer if i.name in used]
    del graph.initializer[:]
    graph.initializer.extend(kept)
    onnx.checker.check_model(model)
    onnx.save(model, out_path)
    return replaced


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__.strip().split("\n\n")[1].strip())
    count = make_int8_model(*sys.argv[1:])
    print("%s: %d convolutions in 8-bit" % (sys.argv[3], count))


if __name__ == "__main__":
    main()
