"""Finding and loading the shared library, and the ctypes view of the records and functions it exports.

Kept free of numpy so that the cfg check can run it in a small child process.
"""
import ctypes
import os

LIBRARY_NAMES = ("libquillon.so.0", "libquillon.so")


class Error(Exception):
    """A failure reported by the library or found before calling it (missing file, bad cfg, bad input)."""


class Image(ctypes.Structure):
    _fields_ = [("w", ctypes.c_int), ("h", ctypes.c_int), ("c", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_float))]


class OnnxExportOptions(ctypes.Structure):
    _fields_ = [("batch", ctypes.c_int), ("dynamic_batch", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("decode", ctypes.c_int), ("nms", ctypes.c_int),
                ("nms_threshold", ctypes.c_float), ("score_threshold", ctypes.c_float), ("max_boxes", ctypes.c_int),
                ("names", ctypes.c_char_p)]


class Box(ctypes.Structure):
    _fields_ = [("x", ctypes.c_float), ("y", ctypes.c_float), ("w", ctypes.c_float), ("h", ctypes.c_float)]


class Detection(ctypes.Structure):
    _fields_ = [("bbox", Box), ("classes", ctypes.c_int), ("best_class_index", ctypes.c_int),
                ("prob", ctypes.POINTER(ctypes.c_float)), ("mask", ctypes.POINTER(ctypes.c_float)),
                ("objectness", ctypes.c_float), ("sort_class", ctypes.c_int),
                ("uc", ctypes.POINTER(ctypes.c_float)), ("points", ctypes.c_int),
                ("embeddings", ctypes.POINTER(ctypes.c_float)), ("embedding_size", ctypes.c_int),
                ("sim", ctypes.c_float), ("track_id", ctypes.c_int)]


class BBox(ctypes.Structure):
    """The library's bbox_t: a box in pixels with its class, score and track id (44 bytes)."""
    _fields_ = [("x", ctypes.c_uint), ("y", ctypes.c_uint), ("w", ctypes.c_uint), ("h", ctypes.c_uint),
                ("prob", ctypes.c_float), ("class_id", ctypes.c_uint), ("track_id", ctypes.c_uint),
                ("frame_count", ctypes.c_uint), ("world_x", ctypes.c_float), ("world_y", ctypes.c_float),
                ("world_z", ctypes.c_float)]


class VideoFrame(ctypes.Structure):
    _fields_ = [("index", ctypes.c_longlong), ("timestamp", ctypes.c_double), ("w", ctypes.c_int),
                ("h", ctypes.c_int), ("rgb", ctypes.POINTER(ctypes.c_ubyte))]


class VideoCounts(ctypes.Structure):
    _fields_ = [("decoded", ctypes.c_longlong), ("delivered", ctypes.c_longlong), ("dropped", ctypes.c_longlong),
                ("corrupt", ctypes.c_longlong)]


_P = ctypes.c_void_p
_F = ctypes.POINTER(ctypes.c_float)
_I = ctypes.POINTER(ctypes.c_int)
# name: (result type, argument types); functions a build may lack are looked up separately.
_SIGNATURES = {
    "quillon_version": (ctypes.c_char_p, []),
    "set_verbosity": (None, [ctypes.c_int]),
    "load_network_custom": (_P, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int]),
    "free_network_ptr": (None, [_P]),
    "network_width": (ctypes.c_int, [_P]),
    "network_height": (ctypes.c_int, [_P]),
    "network_input_size": (ctypes.c_int, [_P]),
    "network_output_size": (ctypes.c_int, [_P]),
    "network_predict_ptr": (_F, [_P, _F]),
    "network_predict_image": (_F, [_P, Image]),
    "get_network_boxes": (ctypes.POINTER(Detection),
                          [_P, ctypes.c_int, ctypes.c_int, ctypes.c_float, ctypes.c_float, _I, ctypes.c_int, _I,
                           ctypes.c_int]),
    "do_nms_sort": (None, [ctypes.POINTER(Detection), ctypes.c_int, ctypes.c_int, ctypes.c_float]),
    "free_detections": (None, [ctypes.POINTER(Detection), ctypes.c_int]),
    "load_image_color": (Image, [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]),
    "free_image": (None, [Image]),
    "built_with_cuda": (ctypes.c_bool, []),
}
_OPTIONAL = {
    "set_fatal_error_handler": (None, [ctypes.CFUNCTYPE(None, ctypes.c_char_p)]),
    "set_cpu_threads": (None, [ctypes.c_int]),
    "cuda_set_device": (None, [ctypes.c_int]),
    # video
    "built_with_video": (ctypes.c_bool, []),
    "video_error": (ctypes.c_char_p, []),
    "open_video_source": (_P, [ctypes.c_char_p, ctypes.c_double]),
    "read_video_frame": (ctypes.c_int, [_P, ctypes.POINTER(VideoFrame)]),
    "free_video_frame": (None, [ctypes.POINTER(VideoFrame)]),
    "get_video_counts": (None, [_P, ctypes.POINTER(VideoCounts)]),
    "close_video_source": (None, [_P]),
    "make_box_tracker": (_P, [ctypes.c_int]),
    "track_boxes": (ctypes.c_int, [_P, ctypes.POINTER(BBox), ctypes.c_int]),
    "free_box_tracker": (None, [_P]),
    "built_with_onnx": (ctypes.c_bool, []),
    "export_onnx": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(OnnxExportOptions),
                                   ctypes.c_char_p, ctypes.c_size_t]),
    "network_set_precision": (ctypes.c_int, [_P, ctypes.c_char_p, ctypes.c_char_p]),
    "network_calibrate": (ctypes.c_int, [_P, ctypes.c_char_p, ctypes.c_char_p]),
}
FATAL_HANDLER = _OPTIONAL["set_fatal_error_handler"][1][0]


def candidate_paths():
    """Where the library is looked for, in order: $QUILLON_LIBRARY, beside the package, the system loader."""
    explicit = os.environ.get("QUILLON_LIBRARY")
    if explicit:
        return [explicit]
    here = os.path.dirname(os.path.abspath(__file__))
    beside = [os.path.join(here, name) for name in LIBRARY_NAMES]
    return [p for p in beside if os.path.exists(p)] + list(LIBRARY_NAMES)


def open_library():
    """Loads the library and declares its functions; returns (library, path it was loaded from)."""
    failures = []
    for path in candidate_paths():
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            failures.append(str(e))
            continue
        for name, (restype, argtypes) in _SIGNATURES.items():
            try:
                function = getattr(lib, name)
            except AttributeError:
                raise Error(f"{path} does not export {name}: it is not a quillon library of this version")
            function.restype, function.argtypes = restype, argtypes
        for name, (restype, argtypes) in _OPTIONAL.items():
            function = getattr(lib, name, None)
            if function is not None:
                function.restype, function.argtypes = restype, argtypes
        return lib, path
    raise Error("cannot load the quillon library (set QUILLON_LIBRARY to the path of libquillon.so): "
                + "; ".join(failures))


def has(lib, name):
    return getattr(lib, name, None) is not None


def check_readable(path, what):
    """Raises Error unless path names a readable regular file."""
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise Error(f"{what} must be a path, not {type(path).__name__}")
    if not os.path.isfile(path):
        raise Error(f"{what} not found: {os.fsdecode(path)}")
    if not os.access(path, os.R_OK):
        raise Error(f"{what} is not readable: {os.fsdecode(path)}")
    return os.fsencode(path)
