"""Finds and loads libsonavel.so and declares the C interface (sonavel_c.h) for ctypes."""

import ctypes
import os
import threading

LIBRARY_VARIABLE = "SONAVEL_LIBRARY"
SONAME = "libsonavel.so.0"

DATA_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p)
# sonavel_data_callback_ex: data, length, capture time (100 ns), position (frames), user data.
DATA_CALLBACK_EX = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_int64,
                                    ctypes.c_int64, ctypes.c_void_p)

_HANDLE = ctypes.c_void_p
_INT_P = ctypes.POINTER(ctypes.c_int)


class Options(ctypes.Structure):
    """sonavel_options: set size to ctypes.sizeof(Options) (the constructor does)."""

    _fields_ = [("size", ctypes.c_uint32), ("converter", ctypes.c_int32),
                ("continuous_timeline", ctypes.c_int32), ("timestamps", ctypes.c_int32),
                ("application_end", ctypes.c_int32), ("latency_ms", ctypes.c_uint32)]

    def __init__(self, **fields):
        super().__init__(size=ctypes.sizeof(self), **fields)


class Status(ctypes.Structure):
    """sonavel_status."""

    _fields_ = [("size", ctypes.c_uint32), ("state", ctypes.c_long),
                ("last_platform_result", ctypes.c_long)]

    def __init__(self):
        super().__init__(size=ctypes.sizeof(self))


class Counters(ctypes.Structure):
    """sonavel_counters."""

    _fields_ = [("size", ctypes.c_uint32), ("blocks_delivered", ctypes.c_uint64),
                ("frames_dropped_by_device", ctypes.c_uint64),
                ("frames_dropped_host_too_slow", ctypes.c_uint64)]

    def __init__(self):
        super().__init__(size=ctypes.sizeof(self))


class ClockStatus(ctypes.Structure):
    """sonavel_clock_status."""

    _fields_ = [("size", ctypes.c_uint32), ("drift_ppm", ctypes.c_double),
                ("measured_seconds", ctypes.c_double), ("silence_added_seconds", ctypes.c_double),
                ("default_device_switches", ctypes.c_uint64)]

    def __init__(self):
        super().__init__(size=ctypes.sizeof(self))


# SONAVEL_CONVERTER_* of sonavel_c.h.
CONVERTERS = {"sinc": 0, "soxr": 1}

# SONAVEL_APPLICATION_END_* of sonavel_c.h.
APPLICATION_ENDS = {"stop": 0, "pause": 1}

# SONAVEL_LONGEST_LATENCY_MS of sonavel_c.h.
LONGEST_LATENCY_MS = 500

# name: (result type, argument types), as sonavel_c.h declares them.
_FUNCTIONS = {
    "sonavel_create": (_HANDLE, []),
    "sonavel_destroy": (None, [_HANDLE]),
    "sonavel_init": (ctypes.c_long, [_HANDLE]),
    "sonavel_uninit": (ctypes.c_long, [_HANDLE]),
    "sonavel_device_count": (ctypes.c_long, [_HANDLE, _INT_P]),
    "sonavel_device_name": (ctypes.c_long,
                            [_HANDLE, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]),
    "sonavel_default_device": (ctypes.c_long, [_HANDLE, _INT_P]),
    "sonavel_set_device": (ctypes.c_long, [_HANDLE, ctypes.c_int]),
    "sonavel_set_default_device": (ctypes.c_long, [_HANDLE]),
    "sonavel_set_sample_rate": (ctypes.c_long, [_HANDLE, ctypes.c_int]),
    "sonavel_get_sample_rate": (ctypes.c_long, [_HANDLE, _INT_P]),
    "sonavel_set_channels": (ctypes.c_long, [_HANDLE, ctypes.c_int]),
    "sonavel_get_channels": (ctypes.c_long, [_HANDLE, _INT_P]),
    "sonavel_get_sample_depth": (ctypes.c_long, [_HANDLE, _INT_P]),
    "sonavel_set_callback": (ctypes.c_long, [_HANDLE, DATA_CALLBACK, ctypes.c_void_p]),
    "sonavel_set_callback_ex": (ctypes.c_long, [_HANDLE, DATA_CALLBACK_EX, ctypes.c_void_p]),
    "sonavel_set_options": (ctypes.c_long, [_HANDLE, ctypes.POINTER(Options)]),
    "sonavel_get_status": (ctypes.c_long, [_HANDLE, ctypes.POINTER(Status)]),
    "sonavel_get_counters": (ctypes.c_long, [_HANDLE, ctypes.POINTER(Counters)]),
    "sonavel_get_clock_status": (ctypes.c_long, [_HANDLE, ctypes.POINTER(ClockStatus)]),
    "sonavel_application_count": (ctypes.c_long, [_HANDLE, _INT_P]),
    "sonavel_application_name": (ctypes.c_long,
                                 [_HANDLE, ctypes.c_int, ctypes.c_char_p,
                                  ctypes.POINTER(ctypes.c_uint32), _INT_P, ctypes.c_char_p]),
    "sonavel_set_application": (ctypes.c_long, [_HANDLE, ctypes.c_int]),
    "sonavel_start": (ctypes.c_long, [_HANDLE]),
    "sonavel_stop": (ctypes.c_long, [_HANDLE]),
    "sonavel_result_name": (ctypes.c_char_p, [ctypes.c_long]),
    "sonavel_version": (ctypes.c_char_p, []),
}

DEVICE_TEXT_SIZE = 128


def candidates():
    """Where the library is looked for, in order: $SONAVEL_LIBRARY; the build tree or install
    prefix this package was copied to (recorded in _location.py at build and install time); the
    build/ directory of the source tree this package sits in; the system's loader."""
    found = []
    explicit = os.environ.get(LIBRARY_VARIABLE)
    if explicit:
        return [explicit]
    try:
        from . import _location  # written by the build and by the install

        found.append(_location.library())
    except ImportError:
        pass
    here = os.path.dirname(os.path.abspath(__file__))
    found.append(os.path.join(here, "..", "..", "build", SONAME))
    found.append(SONAME)  # LD_LIBRARY_PATH, the loader's cache, the default directories
    return found


def _load():
    tried = []
    for path in candidates():
        if os.sep in path and not os.path.exists(path):
            tried.append(path + " (missing)")
            continue
        try:
            return ctypes.CDLL(path)
        except OSError as error:
            tried.append("%s (%s)" % (path, error))
    raise ImportError(
        "libsonavel.so not found; set %s to its path. Tried: %s"
        % (LIBRARY_VARIABLE, "; ".join(tried)))


def _declare(library):
    for name, (result, arguments) in _FUNCTIONS.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    return library


class _LazyLibrary:
    """Loads the library at the first call, so that parts that need none (sonavel.plot) work
    without it."""

    def __init__(self):
        self._library = None
        self._lock = threading.Lock()

    def __getattr__(self, name):
        with self._lock:
            if self._library is None:
                self._library = _declare(_load())
        return getattr(self._library, name)


lib = _LazyLibrary()


def result_name(code):
    return lib.sonavel_result_name(code).decode("ascii")
