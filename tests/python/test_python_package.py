"""The Python package, installed with pip from python/ into a temporary directory: boxes from a numpy
picture against the C interface on the same picture, files, raw outputs, errors as quillon.Error,
the version agreement and the README's example.

Run by ctest with QUILLON_LIBRARY (the built library), QUILLON_BUILD and QUILLON_SOURCE set.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import tomllib
import unittest

import numpy as np

SOURCE = os.environ["QUILLON_SOURCE"]
BUILD = os.environ["QUILLON_BUILD"]
SHAPES = os.path.join(SOURCE, "examples", "shapes")
CFG, WEIGHTS = os.path.join(SHAPES, "shapes.cfg"), os.path.join(SHAPES, "shapes.weights")
tmp = tempfile.mkdtemp(prefix="quillon_python_")
quillon = None


def setUpModule():
    global quillon
    # The README's install command, into a directory of our own (Debian's Python refuses to install into
    # the system directories); a copy keeps pip's build files out of the source tree.
    shutil.copytree(os.path.join(SOURCE, "python"), os.path.join(tmp, "src"))
    subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
                    "--quiet", "--root-user-action=ignore", "--target", os.path.join(tmp, "site"), os.path.join(tmp, "src")], check=True)
    sys.path.insert(0, os.path.join(tmp, "site"))
    os.chdir(tmp)  # the library notes undecodable pictures in bad.list of the working directory
    import quillon as q
    quillon = q


def tearDownModule():
    shutil.rmtree(tmp, ignore_errors=True)


def shapes_picture(h, w, seed):
    """A noisy picture with a filled red disc, a blue square and a green triangle, as the shapes detector saw in training."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    picture = np.clip(rng.normal(0.45, 0.08, (h, w, 3)), 0, 1)
    disc = (x - 0.3 * w) ** 2 + (y - 0.35 * h) ** 2 <= (0.16 * min(h, w)) ** 2
    square = (np.abs(x - 0.7 * w) <= 0.14 * min(h, w)) & (np.abs(y - 0.68 * h) <= 0.14 * min(h, w))
    t = (y - 0.55 * h) / (0.3 * h)
    triangle = (t >= 0) & (t <= 1) & (np.abs(x - 0.28 * w) <= t * 0.15 * w)
    picture[disc] = (0.9, 0.15, 0.1)
    picture[square] = (0.1, 0.2, 0.85)
    picture[triangle] = (0.15, 0.8, 0.2)
    return (picture * 255).round().astype(np.uint8)


def write_ppm(path, picture):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (picture.shape[1], picture.shape[0]))
        f.write(picture.tobytes())


def c_interface_boxes(picture_path):
    """The boxes the plain-function interface (init, detect_image) finds, from the C example host."""
    out = subprocess.run([os.path.join(BUILD, "example_detect_c"), CFG, WEIGHTS, picture_path], check=True,
                         capture_output=True, text=True).stdout
    pattern = r"box class_id=(\d+) x=(\d+) y=(\d+) w=(\d+) h=(\d+) prob=([0-9.]+)"
    return [(int(c), int(x), int(y), int(w), int(h), float(p)) for c, x, y, w, h, p in re.findall(pattern, out)]


def as_tuples(boxes):
    return [(b.class_id, b.x, b.y, b.w, b.h, b.prob) for b in boxes]


class DetectorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.detector = quillon.Detector(CFG, WEIGHTS)

    @classmethod
    def tearDownClass(cls):
        cls.detector.close()

    def test_numpy_picture_gives_the_boxes_of_the_c_interface(self):
        # The network's own size (copied) and two others (stretched).
        for h, w, seed in ((96, 96, 1), (120, 160, 2), (75, 61, 3)):
            with self.subTest(size=(h, w)):
                picture = shapes_picture(h, w, seed)
                path = os.path.join(tmp, f"shapes_{h}x{w}.ppm")
                write_ppm(path, picture)
                expected = c_interface_boxes(path)
                self.assertGreater(len(expected), 0, "the picture should hold detectable shapes")
                for got in (self.detector.detect(picture), self.detector.detect(path)):
                    got = as_tuples(got)
                    self.assertEqual([b[:5] for b in got], [b[:5] for b in expected])
                    for g, e in zip(got, expected):
                        self.assertAlmostEqual(g[5], e[5], places=5)
                for box in self.detector.detect(picture):
                    self.assertEqual(box.track_id, 0)
                    self.assertIsInstance(box.x, int)

    def test_threshold_and_array_kinds(self):
        picture = shapes_picture(96, 96, 1)
        every = self.detector.detect(picture, thresh=0.01)
        strict = self.detector.detect(picture, thresh=0.9)
        self.assertTrue(all(b.prob > 0.9 for b in strict))
        self.assertGreaterEqual(len(every), len(strict))
        # A non-contiguous view is the same picture.
        wide = np.zeros((96, 192, 3), np.uint8)
        wide[:, ::2] = picture
        self.assertEqual(self.detector.detect(wide[:, ::2]), self.detector.detect(picture))
        for bad in (picture.astype(np.float32), picture[:, :, 0], picture[:, :, :2], np.zeros((0, 5, 3), np.uint8),
                    [[1, 2, 3]], 42):
            with self.assertRaises(quillon.Error):
                self.detector.detect(bad)

    def test_raw_outputs(self):
        with quillon.load_network(CFG, WEIGHTS) as net:
            self.assertEqual((net.width, net.height, net.input_size), (96, 96, 96 * 96 * 3))
            # 12 x 12 cells, 3 anchors of 4 box values, objectness and 3 classes.
            self.assertEqual(net.output_size, 12 * 12 * 3 * 8)
            planes = (shapes_picture(96, 96, 1).transpose(2, 0, 1) / 255.0).astype(np.float32)
            out = net.predict(planes)
            self.assertEqual(out.shape, (net.output_size,))
            self.assertTrue(np.isfinite(out).all())
            np.testing.assert_array_equal(net.predict(planes.reshape(-1)), out)
            with self.assertRaises(quillon.Error):
                net.predict(np.zeros(10, np.float32))
        with self.assertRaises(quillon.Error):
            net.predict(planes)


class PrecisionTest(unittest.TestCase):
    def test_reduced_precisions_follow_single_precision(self):
        pictures = []
        for seed in range(4):
            path = os.path.join(tmp, f"calibration{seed}.ppm")
            write_ppm(path, shapes_picture(96, 96, 10 + seed))
            pictures.append(path)
        listed = os.path.join(tmp, "calibration.txt")
        with open(listed, "w") as f:
            f.write("\n".join(pictures) + "\n")
        calibration = os.path.join(tmp, "shapes.calibration")
        planes = (shapes_picture(96, 96, 1).transpose(2, 0, 1) / 255.0).astype(np.float32)
        with quillon.load_network(CFG, WEIGHTS) as net:
            self.assertEqual(net.calibrate(listed, calibration), 4)
            fp32 = net.predict(planes)
        for precision, tolerance in (("bf16", 0.05), ("int8", 0.2)):
            with quillon.load_network(CFG, WEIGHTS, precision=precision, calibration=calibration) as net:
                out = net.predict(planes)
                self.assertFalse(np.array_equal(out, fp32), precision)
                np.testing.assert_allclose(out, fp32, atol=tolerance * np.abs(fp32).max(), err_msg=precision)
                net.set_precision("fp32")
                np.testing.assert_array_equal(net.predict(planes), fp32)
        with quillon.Detector(CFG, WEIGHTS, precision="int8", calibration=calibration) as detector:
            self.assertEqual([b.class_id for b in detector.detect(shapes_picture(96, 96, 1), 0.5)],
                             [b.class_id for b in quillon.Detector(CFG, WEIGHTS).detect(shapes_picture(96, 96, 1), 0.5)])
        bad = os.path.join(tmp, "bad.calibration")
        with open(bad, "w") as f:
            f.write("quillon-calibration 1\nlayers 3 pictures 1 entries 0\nend\n")
        for kwargs, message in (({"precision": "int4"}, "fp32, bf16 or int8"),
                                ({"precision": "int8"}, "needs a calibration file"),
                                ({"precision": "int8", "calibration": bad}, "refused precision int8")):
            with self.assertRaisesRegex(quillon.Error, message):
                quillon.load_network(CFG, WEIGHTS, **kwargs)


class ErrorsTest(unittest.TestCase):
    def test_files_and_cfg_refused_as_errors(self):
        bad_cfg = os.path.join(tmp, "no_size.cfg")
        with open(bad_cfg, "w") as f:
            f.write("[net]\nchannels=3\n\n[convolutional]\nfilters=4\nsize=3\nactivation=leaky\n")
        not_a_picture = os.path.join(tmp, "text.jpg")
        with open(not_a_picture, "w") as f:
            f.write("not a picture\n")
        missing = os.path.join(tmp, "missing")
        cases = [
            (lambda: quillon.Detector(missing + ".cfg", WEIGHTS), "cfg file not found"),
            (lambda: quillon.Detector(CFG, missing + ".weights"), "weights file not found"),
            (lambda: quillon.Detector(bad_cfg, WEIGHTS), "cannot build the network"),
            (lambda: quillon.load_network(tmp), "cfg file not found"),
            (lambda: quillon.Detector(CFG, WEIGHTS, names=missing + ".names"), "names file not found"),
            (lambda: quillon.Detector(CFG, WEIGHTS, threads=-1), "threads"),
        ]
        if not quillon._lib.built_with_cuda():
            cases.append((lambda: quillon.Detector(CFG, WEIGHTS, gpu=0), "without GPU"))
        for make, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(quillon.Error) as caught:
                    make()
                self.assertIn(message, str(caught.exception))
        with quillon.Detector(CFG, WEIGHTS) as detector:
            for picture, message in ((missing + ".jpg", "image not found"), (not_a_picture, "cannot decode")):
                with self.assertRaises(quillon.Error) as caught:
                    detector.detect(picture)
                self.assertIn(message, str(caught.exception))
        with self.assertRaises(quillon.Error):
            detector.detect(shapes_picture(96, 96, 1))


class ExportTest(unittest.TestCase):
    """The ONNX export from Python: the model the independent runtime runs gives the network's output."""

    def test_exported_model_gives_the_network_output_or_the_export_says_why_not(self):
        model = os.path.join(tmp, "shapes.onnx")
        if not quillon._lib.built_with_onnx():
            with self.assertRaises(quillon.Error) as caught:
                quillon.export_onnx(CFG, WEIGHTS, model)
            self.assertIn("without ONNX support", str(caught.exception))
            return
        quillon.export_onnx(CFG, WEIGHTS, model)
        # The runtime is a test-only download from npm that the bootstrap installs; where it could not, the
        # comparison is skipped and says why, unless the run requires it (CI does).
        if not os.path.isdir(os.path.join(SOURCE, "tests", "export", "runtime", "node_modules", "onnxruntime-node")):
            why = "ONNX Runtime is not installed: scripts/bootstrap.sh could not fetch onnxruntime-node"
            if os.environ.get("QUILLON_REQUIRE_TEST_RUNTIMES"):
                self.fail(why)
            self.skipTest(why)
        planes = (shapes_picture(96, 96, 2).transpose(2, 0, 1) / 255.0).astype(np.float32)
        planes.tofile(os.path.join(tmp, "input.bin"))
        run = subprocess.run(["node", os.path.join(SOURCE, "tests", "export", "run_onnx.mjs"), model,
                              os.path.join(tmp, "input.bin"), "1,3,96,96", tmp], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout.split(), ["head_0", "float32", "1,24,12,12"])
        got = np.fromfile(os.path.join(tmp, "head_0.bin"), dtype=np.float32)
        with quillon.load_network(CFG, WEIGHTS) as net:
            ours = net.predict(planes)
        self.assertLessEqual(np.abs(got - ours).max() / np.abs(ours).max(), 1e-4)

        # The README's script on a network-sized picture: the boxes of quillon detect, the
        # probabilities to the fifth decimal (the two sides sum in different orders).
        picture = os.path.join(tmp, "onnx_shapes.ppm")
        write_ppm(picture, shapes_picture(96, 96, 4))
        decoded = os.path.join(tmp, "shapes_decoded.onnx")
        quillon.export_onnx(CFG, WEIGHTS, decoded, decode=True, nms=True)
        script = subprocess.run(["node", os.path.join(SOURCE, "examples", "onnx_detect.mjs"), decoded, picture],
                                capture_output=True, text=True)
        self.assertEqual(script.returncode, 0, script.stderr)
        detect = subprocess.run([os.path.join(BUILD, "quillon"), "detect", CFG, WEIGHTS, picture, "-quiet"],
                                capture_output=True, text=True, check=True)

        def boxes(text):
            pattern = r"class_id=(\d+) prob=([0-9.]+) x=(\d+) y=(\d+) w=(\d+) h=(\d+)"
            return sorted((int(c), int(x), int(y), int(w), int(h), float(p))
                          for c, p, x, y, w, h in re.findall(pattern, text))
        theirs, ours = boxes(script.stdout), boxes(detect.stdout)
        self.assertTrue(ours, "quillon detect finds nothing in the picture")
        self.assertEqual([b[:5] for b in theirs], [b[:5] for b in ours])
        for t, o in zip(theirs, ours):
            self.assertAlmostEqual(t[5], o[5], delta=1e-5)
        self.assertEqual(script.stdout.splitlines()[0], detect.stdout.splitlines()[0])

        local = os.path.join(tmp, "local.cfg")
        with open(local, "w") as f:
            f.write("[net]\nwidth=8\nheight=8\nchannels=3\n\n[local]\nfilters=2\nsize=3\nstride=1\nactivation=linear\n")
        cases = [(lambda: quillon.export_onnx(local, None, model), "layer 0 [local]"),
                 (lambda: quillon.export_onnx(CFG, WEIGHTS, model, nms=True), "nms needs decode"),
                 (lambda: quillon.export_onnx(CFG, WEIGHTS, model, size=(0, 96)), "size must be")]
        for make, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(quillon.Error) as caught:
                    make()
                self.assertIn(message, str(caught.exception))


class PackageTest(unittest.TestCase):
    def test_version_agrees_with_the_build_and_the_package(self):
        with open(os.path.join(BUILD, "quillon-generated", "include", "quillon_version.h")) as f:
            header = re.search(r'#define QUILLON_VERSION "([^"]+)"', f.read()).group(1)
        with open(os.path.join(SOURCE, "python", "pyproject.toml"), "rb") as f:
            package = tomllib.load(f)["project"]["version"]
        self.assertEqual(quillon.version(), header)
        self.assertEqual(quillon.__version__, header)
        self.assertEqual(package, header)

    def test_names_and_library_discovery(self):
        names = os.path.join(tmp, "shapes.names")
        with open(names, "w") as f:
            f.write("circle\r\nsquare\ntriangle\n")
        with quillon.Detector(CFG, WEIGHTS, names=names) as detector:
            self.assertEqual(detector.names, ["circle", "square", "triangle"])
        self.assertEqual(os.path.realpath(quillon.library_path()), os.path.realpath(os.environ["QUILLON_LIBRARY"]))
        # A wrong QUILLON_LIBRARY is an Error at import, naming the variable.
        child = subprocess.run([sys.executable, "-c", "import quillon"], capture_output=True, text=True,
                               env=dict(os.environ, QUILLON_LIBRARY=os.path.join(tmp, "nothing.so"),
                                        PYTHONPATH=os.path.join(tmp, "site")))
        self.assertNotEqual(child.returncode, 0)
        self.assertIn("QUILLON_LIBRARY", child.stderr)

    def test_readme_example_prints_only_boxes(self):
        pictures = []
        for seed in (1, 2):
            pictures.append(os.path.join(tmp, f"example_{seed}.ppm"))
            write_ppm(pictures[-1], shapes_picture(96, 96, seed))
        names = os.path.join(tmp, "example.names")
        with open(names, "w") as f:
            f.write("circle\nsquare\ntriangle\n")
        child = subprocess.run([sys.executable, os.path.join(SOURCE, "examples", "python", "detect.py"), CFG,
                                WEIGHTS, names] + pictures, capture_output=True, text=True,
                               env=dict(os.environ, PYTHONPATH=os.path.join(tmp, "site")))
        self.assertEqual(child.returncode, 0, child.stderr)
        lines = child.stdout.splitlines()
        self.assertGreater(len(lines), 0)
        line = re.compile(r"^.+\.ppm: (circle|square|triangle) [01]\.\d\d x=\d+ y=\d+ w=\d+ h=\d+$")
        for text in lines:
            self.assertRegex(text, line)
        self.assertEqual(child.stderr, "")


class VideoStreamTest(unittest.TestCase):
    """detector.stream on a clip of the shapes generator encoded by the ffmpeg program."""

    @classmethod
    def setUpClass(cls):
        if not quillon.built_with_video():
            raise unittest.SkipTest("the library was built without video support")
        cls.dir = os.path.join(tmp, "clip")
        subprocess.run([os.path.join(BUILD, "shapes_gen"), "--clip", cls.dir, "40", "192"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-framerate", "25", "-i",
                        os.path.join(cls.dir, "frame_%05d.png"), "-c:v", "libx264", "-pix_fmt", "yuv420p",
                        os.path.join(cls.dir, "clip.mp4")], check=True)

    def test_every_frame_with_its_picture_and_tracked_boxes(self):
        with quillon.Detector(CFG, WEIGHTS) as detector:
            frames = list(detector.stream(os.path.join(self.dir, "clip.mp4")))
            self.assertEqual([f.index for f in frames], list(range(40)))
            self.assertAlmostEqual(frames[10].timestamp, 0.4, places=3)
            first = frames[0].image
            self.assertEqual((first.shape, first.dtype), ((192, 192, 3), np.uint8))
            # The boxes are those detect finds on the picture, with track ids that stay with their objects.
            still = detector.detect(first)
            self.assertEqual(sorted((b.x, b.y, b.class_id) for b in frames[0].boxes),
                             sorted((b.x, b.y, b.class_id) for b in still))
            self.assertTrue(all(b.track_id > 0 for f in frames for b in f.boxes))
            ids = {(b.class_id, b.track_id) for b in frames[0].boxes}
            self.assertEqual(len(ids), len(frames[0].boxes))
            later = {(b.class_id, b.track_id) for b in frames[5].boxes}
            self.assertTrue(ids & later)

    def test_leaving_the_loop_closes_the_source_and_errors_name_it(self):
        with quillon.Detector(CFG, WEIGHTS) as detector:
            stream = detector.stream(os.path.join(self.dir, "clip.mp4"))
            for frame in stream:
                if frame.index == 3:
                    break
            stream.close()
            self.assertIsNone(stream.gi_frame)
            # The detector is still usable, and a new stream starts at the first frame again.
            self.assertEqual(next(iter(detector.stream(os.path.join(self.dir, "clip.mp4")))).index, 0)
            missing = os.path.join(self.dir, "missing.mp4")
            with self.assertRaisesRegex(quillon.Error, re.escape(missing)):
                next(iter(detector.stream(missing)))


if __name__ == "__main__":
    unittest.main()
