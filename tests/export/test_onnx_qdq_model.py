"""The runtime's 8-bit reference of bench/onnx_compare.py (bench/onnx_qdq_model.py) on small networks:
the runtime must run every 8-bit layer as one of its own 8-bit convolutions, the model without the
extra output roundings must give our int8 pass's results, and the program must write the same model
as the function.

Run by ctest with QUILLON_BUILD (the build folder, holding libquillon.so) and QUILLON_SOURCE set.
"""
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

SOURCE = os.environ["QUILLON_SOURCE"]
BUILD = os.environ["QUILLON_BUILD"]
BENCH = os.path.join(SOURCE, "bench")
sys.path.insert(0, BENCH)
from forward_reference import layer_shapes, read_cfg, write_weights  # noqa: E402
from onnx_compare import QDQ_SESSION, Runtime, load_library, quiet, relative_error, write_pictures  # noqa: E402
from onnx_qdq_model import make_qdq_model, output_ranges, runtime_kernels  # noqa: E402

CONV = "[convolutional]\nbatch_normalize=1\nfilters=%d\nsize=%d\nstride=1\npad=1\nactivation=leaky\n"
HEAD = "[convolutional]\nfilters=12\nsize=1\nstride=1\npad=1\nactivation=linear\n"
# Every kind the benchmark detector has between two 8-bit layers: pooling, a channel-group route, a
# shortcut, a concatenating route, upsampling; the first and last convolutions are single precision
# and linear respectively.
BRANCHED = ["[net]\nbatch=1\nwidth=64\nheight=48\nchannels=3\n", CONV % (8, 3), "[maxpool]\nsize=2\nstride=2\n",
            CONV % (16, 3), "[route]\nlayers=-1\ngroups=2\ngroup_id=1\n", CONV % (8, 3),
            "[shortcut]\nfrom=-2\nactivation=linear\n", "[route]\nlayers=-1,-4\n", "[maxpool]\nsize=2\nstride=2\n",
            CONV % (16, 1), "[upsample]\nstride=2\n", "[route]\nlayers=-1,-5\n", HEAD]
# One 8-bit layer after the first: nothing between the two engines' arithmetic but that layer.
SINGLE = BRANCHED[:2] + [HEAD.replace("size=1", "size=3")]

tmp = tempfile.mkdtemp(prefix="quillon_qdq_")
lib = None


def setUpModule():
    global lib
    if not os.path.isdir(os.path.join(SOURCE, "tests", "export", "runtime", "node_modules", "onnxruntime-node")):
        why = "ONNX Runtime is not installed: scripts/bootstrap.sh could not fetch onnxruntime-node"
        if os.environ.get("QUILLON_REQUIRE_TEST_RUNTIMES"):
            raise RuntimeError(why)
        raise unittest.SkipTest(why)
    lib = load_library(BUILD)
    lib.free_network_ptr.argtypes = [ctypes.c_void_p]


def tearDownModule():
    shutil.rmtree(tmp, ignore_errors=True)


class Case:
    """A cfg with seeded weights, calibration pictures, its exported model and calibration file, and
    our fp32 and int8 outputs of the first picture."""

    def __init__(self, name, sections):
        self.dir = os.path.join(tmp, name)
        os.makedirs(self.dir)
        self.cfg = os.path.join(self.dir, "net.cfg")
        with open(self.cfg, "w") as f:
            f.write("\n".join(sections))
        layers = layer_shapes(read_cfg(self.cfg))
        self.weights = os.path.join(self.dir, "net.weights")
        write_weights(layers, self.weights, 11)
        c, h, w = layers[0]["in"]
        self.pictures, image = write_pictures(self.dir, 6, c, h, w, 12)
        self.pixels = np.ascontiguousarray(image.reshape(-1))
        self.input = os.path.join(self.dir, "input.f32")
        self.pixels.tofile(self.input)
        self.model = os.path.join(self.dir, "net.onnx")
        self.calibration = os.path.join(self.dir, "net.calibration")
        message = ctypes.create_string_buffer(512)
        self.outputs = {}
        with quiet(os.path.join(self.dir, "library.log")):
            if lib.export_onnx(self.cfg.encode(), self.weights.encode(), self.model.encode(), None, message,
                               len(message)) != 0:
                raise RuntimeError("export failed: %s" % message.value.decode())
            for precision in ("fp32", "int8"):
                net = lib.load_network_custom(self.cfg.encode(), self.weights.encode(), 0, 1)
                if precision == "int8":
                    assert lib.network_calibrate(net, self.pictures.encode(), self.calibration.encode()) > 0
                    assert lib.network_set_precision(net, b"int8", self.calibration.encode()) == 0
                size = lib.network_output_size(net)
                out = lib.network_predict_ptr(net, self.pixels.ctypes.data)
                self.outputs[precision] = np.ctypeslib.as_array(out, shape=(size,)).copy()
                lib.free_network_ptr(net)

    def qdq(self, name, fused):
        path = os.path.join(self.dir, name)
        with quiet(os.path.join(self.dir, "library.log")):
            count = make_qdq_model(self.model, self.calibration, path,
                                   lambda ks: output_ranges(lib, self.cfg, self.weights, self.pictures, ks), fused)
        return path, count

    def run(self, model, disable=None, optimized=None):
        """The runtime's output for the first picture."""
        runtime = Runtime(model, self.input, [1], False, disable=disable, optimized=optimized)
        try:
            return runtime.output(model + ".out.f32")
        finally:
            runtime.close()


class QdqModel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.branched = Case("branched", BRANCHED)
        cls.single = Case("single", SINGLE)

    def test_every_8bit_layer_is_one_of_the_runtimes_8bit_convolutions(self):
        case = self.branched
        model, count = case.qdq("fused.onnx", True)
        self.assertEqual(count, 4)  # all but the first convolution
        optimized = os.path.join(case.dir, "optimized.onnx")
        theirs = case.run(model, QDQ_SESSION, optimized)
        kinds = runtime_kernels(optimized)
        self.assertEqual(kinds["QLinearConv"] + kinds["NhwcQLinearConv"], count, kinds)
        # The first layer alone stays single precision, in any of the runtime's forms of it.
        float_convs = sum(n for k, n in kinds.items() if k.split(".")[-1] in ("Conv", "FusedConv"))
        self.assertEqual(float_convs, 1, kinds)
        self.assertEqual(kinds["QLinearAdd"], 1, kinds)
        self.assertEqual(kinds["QLinearConcat"], 2, kinds)
        # Two more roundings per layer than ours, yet near our int8 output (about 3e-2 here).
        self.assertLess(relative_error(theirs, case.outputs["int8"])[0], 0.1)

    def test_unfused_model_is_our_8bit_arithmetic(self):
        model, _ = self.single.qdq("unfused.onnx", False)
        theirs = self.single.run(model)
        # Single-precision sums in another order, and a rare input on the other side of a rounding step.
        self.assertLess(relative_error(theirs, self.single.outputs["int8"])[0], 1e-4)
        # Through four 8-bit layers such steps add up (0.12 of it here), but stay well below what 8 bits
        # do to the result. (A shortcut or route that read the quantised input of an 8-bit layer
        # instead of its single-precision one, as ours does, came out twice above it.)
        model, _ = self.branched.qdq("unfused.onnx", False)
        theirs = self.branched.run(model)
        ours = self.branched.outputs
        self.assertLess(relative_error(theirs, ours["int8"])[0], 0.25 * relative_error(ours["int8"], ours["fp32"])[0])

    def test_program_writes_the_functions_model(self):
        case = self.branched
        for fused, extra in ((True, []), (False, ["--unfused"])):
            expected, _ = case.qdq("function_%d.onnx" % fused, fused)
            written = os.path.join(case.dir, "program_%d.onnx" % fused)
            run = subprocess.run([sys.executable, os.path.join(BENCH, "onnx_qdq_model.py"), case.model,
                                  case.calibration, written, "--build", BUILD, "--cfg", case.cfg,
                                  "--weights", case.weights, "--pictures", case.pictures] + extra,
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn("4 convolutions in 8-bit", run.stdout)
            with open(expected, "rb") as a, open(written, "rb") as b:
                self.assertEqual(a.read(), b.read())


if __name__ == "__main__":
    unittest.main()
