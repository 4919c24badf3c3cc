"""Quillon from Python: single-shot object detection through the quillon shared library (ctypes).

    import quillon
    with quillon.Detector("shapes.cfg", "shapes.weights", names="shapes.names") as detector:
        for box in detector.detect(picture):          # a path, or an H x W x 3 uint8 RGB array
            print(detector.names[box.class_id], box.prob, box.x, box.y, box.w, box.h)
        for frame in detector.stream("clip.mp4"):     # a video file, /dev/video0, rtsp://...
            print(frame.index, frame.timestamp, frame.boxes, frame.image.shape)

Errors raise quillon.Error. Missing or unreadable files and cfg files the library refuses are found
before the network is built in this process (the cfg is built once in a child process first), so
they never end the interpreter. What the library still treats as fatal after those checks (running
out of memory, a failing device) ends the process as it would any host; with a library that has the
fatal-error hook, the message is printed and Python's buffered output is flushed first.

The library prints only errors and warnings while this package is loaded (set_verbosity(0));
call quillon.set_verbosity(1) to see its informational messages (layer table, loading).
"""
import ctypes
import os
import subprocess
import sys
import threading
import warnings
from typing import List, NamedTuple, Optional

import numpy as np

from quillon._library import (FATAL_HANDLER, BBox, Detection, Error, Image, OnnxExportOptions, VideoCounts, VideoFrame,
                              check_readable, has, open_library)

__all__ = ["Error", "Box", "Frame", "Detector", "Network", "load_network", "version", "set_verbosity", "library_path",
           "read_names", "built_with_video", "export_onnx"]

_lib, _path = open_library()
_lib.set_verbosity(0)
_libc = ctypes.CDLL(None)
_libc.free.argtypes = [ctypes.c_void_p]
_libc.free.restype = None


def _fatal(message):
    sys.stdout.flush()
    sys.stderr.write("quillon: fatal error: " + (message or b"").decode(errors="replace") + "\n")
    sys.stderr.flush()


if has(_lib, "set_fatal_error_handler"):
    _fatal_handler = FATAL_HANDLER(_fatal)  # kept alive for as long as the library may call it
    _lib.set_fatal_error_handler(_fatal_handler)


def version() -> str:
    """The library's version, e.g. "0.1.0"."""
    return _lib.quillon_version().decode()


__version__ = version()


def library_path() -> str:
    """The path (or name) the shared library was loaded from."""
    return _path


def set_verbosity(level: int) -> None:
    """0: the library prints errors and warnings only (this package's default); 1: also its informational messages."""
    _lib.set_verbosity(int(level))


def read_names(path) -> List[str]:
    """Class names from a .names file, one per line."""
    check_readable(path, "names file")
    with open(path, encoding="utf-8", errors="replace") as f:
        return [line.rstrip("\r\n") for line in f]


def _check_cfg(cfg: bytes) -> None:
    """Builds the network of cfg in a child process: a cfg the library refuses becomes an Error here."""
    env = dict(os.environ, QUILLON_LIBRARY=_path)
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_parent, env.get("PYTHONPATH")) if p)
    child = subprocess.run([sys.executable, "-m", "quillon._probe", os.fsdecode(cfg)], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if child.returncode != 0:
        lines = [l for l in child.stderr.decode(errors="replace").splitlines() if l.strip()]
        raise Error(f"cannot build the network of {os.fsdecode(cfg)}: " + (" / ".join(lines[-4:]) or
                                                                              f"status {child.returncode}"))


def export_onnx(cfg, weights, path, batch: int = 1, dynamic_batch: bool = False, size=None, decode: bool = False,
                nms: bool = False, nms_threshold: float = 0.4, score_threshold: float = 0.25, max_boxes: int = 100,
                names=None) -> None:
    """Writes the network of cfg with its weights to path as an ONNX model (standard operators, opset 17).

    The input "input" is [batch, 3, height, width], planar RGB in 0..1. The outputs are the raw head
    outputs "head_<k>" (their anchors, mask, classes, stride, scale_x_y and new_coords in the model's
    metadata), or with decode "boxes" [batch, boxes, 4] (centre x, y, width, height in pixels of the
    network input) and "scores" [batch, classes, boxes], and with nms also "selected" [n, 3] (image,
    class, box) from the runtime's NonMaxSuppression. size=(width, height) resizes the network first;
    dynamic_batch leaves the batch free. A kind that cannot be expressed raises Error naming the layer.
    """
    if not has(_lib, "export_onnx") or not _lib.built_with_onnx():
        raise Error(f"{_path} was built without ONNX support")
    cfg_path = check_readable(cfg, "cfg file")
    weights_path = check_readable(weights, "weights file") if weights is not None else None
    names_path = check_readable(names, "names file") if names is not None else None
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise Error(f"path must be a path, not {type(path).__name__}")
    width, height = (0, 0) if size is None else (int(size[0]), int(size[1]))
    if size is not None and (width < 1 or height < 1):
        raise Error(f"size must be two positive whole numbers (width, height), not {size}")
    if int(batch) < 1:
        raise Error(f"batch must be 1 or more, not {batch}")
    if nms and not decode:
        raise Error("nms needs decode")
    _check_cfg(cfg_path)
    options = OnnxExportOptions(int(batch), int(bool(dynamic_batch)), width, height, int(bool(decode)), int(bool(nms)),
                                float(nms_threshold), float(score_threshold), int(max_boxes), names_path)
    message = ctypes.create_string_buffer(1024)
    if _lib.export_onnx(cfg_path, weights_path, os.fsencode(path), ctypes.byref(options), message,
                        ctypes.sizeof(message)) != 0:
        raise Error(message.value.decode(errors="replace"))


class Box(NamedTuple):
    """One detected object; x, y (top left), w, h in pixels of the picture."""
    x: int
    y: int
    w: int
    h: int
    prob: float
    class_id: int
    track_id: int


class Frame(NamedTuple):
    """One frame of a video source with its tracked boxes; image is H x W x 3 uint8 RGB (a copy)."""
    index: int
    timestamp: float
    boxes: List[Box]
    image: np.ndarray


def built_with_video() -> bool:
    """Whether the loaded library reads and writes video."""
    return has(_lib, "built_with_video") and bool(_lib.built_with_video())


class Network:
    """A network loaded for inference (batch normalisation folded in, one picture per pass). The
    library's networks are not safe for concurrent calls: a lock per network serialises them."""

    def __init__(self, cfg, weights=None, gpu: int = -1, threads: Optional[int] = None,
                 precision: Optional[str] = None, calibration=None):
        cfg_path = check_readable(cfg, "cfg file")
        weights_path = check_readable(weights, "weights file") if weights is not None else None
        if gpu >= 0:
            if not _lib.built_with_cuda() or not has(_lib, "cuda_set_device"):
                raise Error(f"gpu={gpu} asked for, but {_path} was built without GPU support")
        if threads is not None:
            if int(threads) < 0:
                raise Error(f"threads must be >= 0, not {threads}")
            if has(_lib, "set_cpu_threads"):
                _lib.set_cpu_threads(int(threads))
            else:
                warnings.warn("this quillon library has no thread setting; threads is ignored")
        _check_cfg(cfg_path)
        self._lock = threading.Lock()
        if gpu >= 0:
            _lib.cuda_set_device(int(gpu))
        self._net = _lib.load_network_custom(cfg_path, weights_path, 0, 1)
        if not self._net:
            raise Error(f"cannot build the network of {os.fsdecode(cfg_path)}")
        self.width = _lib.network_width(self._net)
        self.height = _lib.network_height(self._net)
        self.input_size = _lib.network_input_size(self._net)
        self.output_size = _lib.network_output_size(self._net)
        if precision is not None:
            try:
                self.set_precision(precision, calibration)
            except Error:
                self.close()
                raise

    def set_precision(self, precision: str, calibration=None) -> None:
        """Runs the network on the CPU in "fp32", "bf16" or "int8" from now on; int8 needs the
        calibration file that calibrate (or `quillon calibrate`) writes. Raises Error when the library
        refuses (the file does not fit the network, the network is on a device); the precision is then
        unchanged."""
        if not has(_lib, "network_set_precision"):
            raise Error(f"{_path} has no reduced-precision inference")
        if precision not in ("fp32", "bf16", "int8"):
            raise Error(f"precision is fp32, bf16 or int8, not {precision!r}")
        file = check_readable(calibration, "calibration file") if calibration is not None else None
        if precision == "int8" and file is None:
            raise Error("int8 needs a calibration file")
        with self._lock:
            if _lib.network_set_precision(self._handle(), precision.encode(), file) != 0:
                raise Error(f"the library refused precision {precision} (its reason is on standard error)")

    def calibrate(self, picture_list, out) -> int:
        """Measures the input ranges int8 needs over the pictures of a list file (one path per line) and
        writes the calibration file out; returns the number of pictures measured."""
        if not has(_lib, "network_calibrate"):
            raise Error(f"{_path} has no reduced-precision inference")
        listed = check_readable(picture_list, "picture list")
        with self._lock:
            count = _lib.network_calibrate(self._handle(), listed, os.fsencode(out))
        if count < 0:
            raise Error(f"calibration over {os.fsdecode(listed)} failed (its reason is on standard error)")
        return count

    def _handle(self):
        if not self._net:
            raise Error("the network is closed")
        return self._net

    def predict(self, x) -> np.ndarray:
        """Runs one picture through the network: x holds input_size values (planar channels, each
        height x width, values 0..1) in any shape; returns a copy of the raw output (output_size floats)."""
        data = np.ascontiguousarray(x, dtype=np.float32).reshape(-1)
        if data.size != self.input_size:
            raise Error(f"predict needs {self.input_size} input values, got {data.size}")
        with self._lock:
            out = _lib.network_predict_ptr(self._handle(), data.ctypes.data_as(ctypes.POINTER(ctypes.c_float)))
            return np.ctypeslib.as_array(out, shape=(self.output_size,)).copy()

    def close(self) -> None:
        """Frees the network; later calls raise Error. Called by the context manager."""
        with self._lock:
            if self._net:
                _lib.free_network_ptr(self._net)
                _libc.free(self._net)
                self._net = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_net", None):
            self.close()


def load_network(cfg, weights=None, gpu: int = -1, threads: Optional[int] = None,
                 precision: Optional[str] = None, calibration=None) -> Network:
    """Builds the network of a cfg file for inference and loads its weights (none: initial values);
    precision and calibration as Network.set_precision takes them."""
    return Network(cfg, weights, gpu, threads, precision, calibration)


def _planar(picture: np.ndarray) -> np.ndarray:
    """An H x W x 3 uint8 RGB picture as planar floats 0..1, exactly as the library decodes files."""
    if not isinstance(picture, np.ndarray) or picture.dtype != np.uint8 or picture.ndim != 3 or picture.shape[2] != 3:
        raise Error("a picture must be a path or an H x W x 3 uint8 RGB array")
    if picture.shape[0] < 1 or picture.shape[1] < 1:
        raise Error("a picture must not be empty")
    return np.ascontiguousarray((picture.transpose(2, 0, 1) / 255.0).astype(np.float32))


def _pixels(v: float) -> int:
    """Truncation to a pixel count: NaN or negative is 0, values beyond 32 bits saturate."""
    if not v > 0:
        return 0
    return min(int(v), 0xFFFFFFFF)


class Detector:
    """A detector: a network for inference whose detections come back as pixel boxes, suppressed at
    an IoU of 0.4 like the library's Detector class."""

    nms_thresh = 0.4

    def __init__(self, cfg, weights, gpu: int = -1, threads: Optional[int] = None, names=None,
                 precision: Optional[str] = None, calibration=None):
        self.network = Network(cfg, weights, gpu, threads, precision, calibration)
        self.names = read_names(names) if names is not None else []

    def detect(self, picture, thresh: float = 0.2) -> List[Box]:
        """Boxes above thresh in a picture: a file path, or an H x W x 3 uint8 RGB array."""
        if isinstance(picture, (str, bytes, os.PathLike)):
            path = check_readable(picture, "image")
            im = _lib.load_image_color(path, 0, 0)
            try:
                pixels = np.ctypeslib.as_array(im.data, shape=(im.c, im.h, im.w))
                # The library stands in a blank 10 x 10 picture for a file it cannot decode.
                if im.w == 10 and im.h == 10 and not pixels.any():
                    raise Error(f"cannot decode image {os.fsdecode(path)}")
                return self._detect(im, thresh)
            finally:
                _lib.free_image(im)
        planes = _planar(picture)
        im = Image(planes.shape[2], planes.shape[1], 3, planes.ctypes.data_as(ctypes.POINTER(ctypes.c_float)))
        return self._detect(im, thresh)

    def _detect(self, im: Image, thresh: float) -> List[Box]:
        net = self.network
        with net._lock:
            handle = net._handle()
            _lib.network_predict_image(handle, im)
            count = ctypes.c_int(0)
            dets = _lib.get_network_boxes(handle, im.w, im.h, thresh, 0, None, 1, ctypes.byref(count), 0)
            try:
                return self._boxes(dets, count.value, im.w, im.h, thresh)
            finally:
                _lib.free_detections(dets, count.value)

    def _boxes(self, dets, n: int, w: int, h: int, thresh: float) -> List[Box]:
        if n == 0:
            return []
        classes = dets[0].classes
        if self.nms_thresh:
            _lib.do_nms_sort(dets, n, classes, self.nms_thresh)
        boxes = []
        for i in range(n):
            d = dets[i]
            prob = np.ctypeslib.as_array(d.prob, shape=(classes,))
            class_id = int(np.argmax(prob))  # the first of equal maxima
            p = float(prob[class_id])
            if not p > np.float32(thresh):
                continue
            b = d.bbox
            boxes.append(Box(_pixels((b.x - b.w * 0.5) * w), _pixels((b.y - b.h * 0.5) * h),
                             _pixels(float(np.float32(w) * np.float32(b.w))),
                             _pixels(float(np.float32(h) * np.float32(b.h))), p, class_id, 0))
        return boxes

    def stream(self, source, thresh: float = 0.2, timeout: float = 10.0):
        """Yields a Frame for every frame of a video file (all of them, in order), or for the newest
        frame of a camera (/dev/video0) or network stream (rtsp://, http://, udp://, tcp://, stale frames
        skipped), with the boxes above thresh and their track ids. Decoding runs in a thread of the
        library; leaving the loop (break, an exception) stops it. Raises Error when the source cannot
        be opened, or when a live source sends nothing for timeout seconds."""
        if not built_with_video():
            raise Error(f"{_path} was built without video support")
        handle = _lib.open_video_source(os.fsencode(source), float(timeout))
        if not handle:
            raise Error(_lib.video_error().decode(errors="replace"))
        tracker = _lib.make_box_tracker(max(len(self.names), 1))
        frame = VideoFrame()
        try:
            while True:
                status = _lib.read_video_frame(handle, ctypes.byref(frame))
                if status == 0:
                    return
                if status < 0:
                    raise Error(_lib.video_error().decode(errors="replace"))
                try:
                    picture = np.ctypeslib.as_array(frame.rgb, shape=(frame.h, frame.w, 3)).copy()
                    index, timestamp = int(frame.index), float(frame.timestamp)
                finally:
                    _lib.free_video_frame(ctypes.byref(frame))
                boxes = self.detect(picture, thresh)
                if boxes:
                    records = (BBox * len(boxes))(*[BBox(b.x, b.y, b.w, b.h, b.prob, b.class_id, 0) for b in boxes])
                    _lib.track_boxes(tracker, records, len(boxes))
                    boxes = [Box(r.x, r.y, r.w, r.h, b.prob, r.class_id, r.track_id) for r, b in zip(records, boxes)]
                yield Frame(index, timestamp, boxes, picture)
        finally:
            _lib.free_box_tracker(tracker)
            _lib.close_video_source(handle)

    def close(self) -> None:
        """Frees the network. Called by the context manager."""
        self.network.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
