"""Sonavel for Python: capture what an output device plays (loopback capture) as numpy arrays.

    import sonavel
    for device in sonavel.devices():
        print(device.index, device.name, device.id)
    audio = sonavel.record(2.0, rate=16000, channels=1)   # int16 array, shape (frames, channels)

    with sonavel.Capture(device=0) as capture:            # blocks of 10 ms as they arrive
        for block in capture.blocks(timeout=1.0):
            ...

The library is libsonavel.so, reached through its C interface (sonavel_c.h) with ctypes.
"""

import atexit
import collections
import ctypes
import queue
import threading
import time
import weakref

import numpy as np

from ._library import DATA_CALLBACK, DEVICE_TEXT_SIZE, lib, result_name

__all__ = ["Capture", "Device", "SonavelError", "devices", "find_device", "record",
           "record_with_rate", "result_name", "version"]


class SonavelError(Exception):
    """A call into the library failed. `code` is the result code (None when the failure has
    none), `name` its name as the host guide lists it ("kCaptureSetDeviceFailed"...)."""

    def __init__(self, message, code=None):
        self.code = code
        self.name = result_name(code) if code is not None else None
        if code is not None:
            message = "%s: %s (%d)" % (message, self.name, code)
        super().__init__(message)


# default: True or False once the library can tell which device is the system's default output;
# None until then (the library does not say yet).
Device = collections.namedtuple("Device", ["index", "name", "id", "default"])


def version():
    return lib.sonavel_version().decode("ascii")


def _check(call, code):
    if code != 0:
        raise SonavelError("%s failed" % call, code)


class _Handle:
    """One sonavel_capture object: created and initialised, destroyed by close()."""

    def __init__(self):
        self.pointer = lib.sonavel_create()
        if not self.pointer:
            raise MemoryError("sonavel_create failed")
        try:
            _check("sonavel_init", lib.sonavel_init(self.pointer))
        except BaseException:
            self.close()
            raise

    def get(self, function):
        value = ctypes.c_int(0)
        _check(function.__name__, function(self.pointer, ctypes.byref(value)))
        return value.value

    def devices(self):
        count = self.get(lib.sonavel_device_count)
        if count < 0:
            raise SonavelError("the audio system could not count its output devices")
        listed = []
        for index in range(count):
            name = ctypes.create_string_buffer(DEVICE_TEXT_SIZE)
            device_id = ctypes.create_string_buffer(DEVICE_TEXT_SIZE)
            _check("sonavel_device_name",
                   lib.sonavel_device_name(self.pointer, index, name, device_id))
            listed.append(Device(index, name.value.decode("utf-8", "replace"),
                                 device_id.value.decode("utf-8", "replace"), None))
        return listed

    def close(self):
        if self.pointer:
            lib.sonavel_destroy(self.pointer)  # stops and uninitialises first
            self.pointer = None


def devices():
    """The output (loopback) devices, in the system's order, as Device(index, name, id, default)."""
    handle = _Handle()
    try:
        return handle.devices()
    finally:
        handle.close()


def find_device(device, listed=None):
    """The index of `device`: an index, a device id, or a part of one device's name (ignoring
    case). None stands for device 0. Raises SonavelError for no match or an ambiguous name."""
    if device is None:
        return 0
    if isinstance(device, int):
        return device
    listed = devices() if listed is None else listed
    for entry in listed:
        if entry.id == device:
            return entry.index
    matches = [entry for entry in listed if device.lower() in entry.name.lower()]
    if len(matches) == 1:
        return matches[0].index
    if not matches:
        raise SonavelError("no output device is named or has the id %r" % device)
    raise SonavelError("%r names %d devices: %s" % (device, len(matches),
                                                     ", ".join(m.name for m in matches)))


class Capture:
    """A running loopback capture of one output device, as a context manager.

    device: index, id or a unique part of the name (None: device 0). rate: Hz, None or 0 for the
    device's own rate; channels: 1 or 2, None or 0 for the device's own. callback: a callable
    given each block; it runs on a thread of this object (never on the library's capture thread),
    and an exception it raises stops the deliveries and is raised again when the capture ends.
    Without a callback, read(), blocks() or iteration give the blocks.

    A block is a numpy int16 array of shape (frames, channels): 10 ms of audio. Blocks arrive only
    while something plays on the device. Blocks are queued from the capture thread and kept until
    they are read, so none is lost however late they are read.
    """

    def __init__(self, device=None, rate=None, channels=None, callback=None):
        self._device = device
        self._rate = rate or 0
        self._channels = channels or 0
        self._callback = callback
        self._queue = queue.SimpleQueue()
        self._handle = None
        self._handle_lock = threading.Lock()  # the dispatcher reads the format while main closes
        self._dispatcher = None
        self._callback_error = None
        self._delivered_format = None
        # Runs on the library's capture thread: copy the block and return. It holds the queue, not
        # this object, so that an abandoned capture is collected (and closed) as usual.
        put = self._queue.put
        self._on_block = DATA_CALLBACK(lambda data, length, _: put(ctypes.string_at(data, length)))

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, kind, value, traceback):
        try:
            self.close()
        except SonavelError:
            if kind is None:  # else the body's own exception is the one to see
                raise
        if self._callback_error is not None and kind is None:
            error, self._callback_error = self._callback_error, None
            raise error
        return False

    def __del__(self):
        self.close()

    def start(self):
        if self._handle is not None:
            raise RuntimeError("this capture is running already")
        handle = _Handle()
        try:
            named = isinstance(self._device, str)
            index = find_device(self._device, handle.devices() if named else None)
            _check("sonavel_set_sample_rate", lib.sonavel_set_sample_rate(handle.pointer, self._rate))
            _check("sonavel_set_channels", lib.sonavel_set_channels(handle.pointer, self._channels))
            _check("sonavel_set_callback", lib.sonavel_set_callback(handle.pointer, self._on_block, None))
            _check("sonavel_set_device", lib.sonavel_set_device(handle.pointer, index))
            _check("sonavel_start", lib.sonavel_start(handle.pointer))
        except BaseException:
            handle.close()
            raise
        self._handle = handle
        _running.add(self)
        if self._callback is not None:
            self._dispatcher = threading.Thread(target=self._dispatch, name="sonavel-callback",
                                                daemon=True)
            self._dispatcher.start()

    def close(self):
        """Stops the capture: no block arrives after it returns (queued ones can still be read)."""
        if getattr(self, "_handle", None) is not None:
            _running.discard(self)
            with self._handle_lock:
                self._learn_format_locked()
                stop = lib.sonavel_stop(self._handle.pointer)
                self._handle.close()
                self._handle = None
            if self._dispatcher is not None:
                self._queue.put(None)
                if self._dispatcher is not threading.current_thread():  # closed by the callable
                    self._dispatcher.join()
                self._dispatcher = None
            _check("sonavel_stop", stop)

    @property
    def rate(self):
        """The delivered rate once a block arrived; before that, what was asked (0: unknown)."""
        return self._format()[0]

    @property
    def channels(self):
        """The delivered channel count once a block arrived; before, what was asked (0: unknown)."""
        return self._format()[1]

    def read(self, timeout=None):
        """The next block, waiting at most `timeout` seconds (None: as long as it takes); None
        when none came in time."""
        try:
            data = self._queue.get(timeout=timeout)
        except queue.Empty:
            return None
        return self._to_array(data) if data is not None else None

    def blocks(self, timeout=None):
        """Yields blocks until none arrives for `timeout` seconds (None: until the capture is
        closed and its queue is empty)."""
        while True:
            if timeout is None and self._handle is None and self._queue.empty():
                return
            block = self.read(timeout if timeout is not None else 0.1)
            if block is not None:
                yield block
            elif timeout is not None:
                return

    def __iter__(self):
        return self.blocks()

    def _learn_format(self):
        if self._delivered_format is None:
            with self._handle_lock:
                self._learn_format_locked()

    def _learn_format_locked(self):
        # The transport adopts the device's format at the first block; read it while open.
        if self._delivered_format is None and self._handle is not None:
            rate = self._handle.get(lib.sonavel_get_sample_rate)
            channels = self._handle.get(lib.sonavel_get_channels)
            if rate and channels:
                self._delivered_format = (rate, channels)

    def _format(self):
        self._learn_format()
        return self._delivered_format or (self._rate, self._channels)

    def _to_array(self, data):
        self._learn_format()
        channels = self._format()[1] or 1
        return np.frombuffer(data, dtype="<i2").astype(np.int16).reshape(-1, channels)

    def _dispatch(self):
        while True:
            data = self._queue.get()
            if data is None:
                return
            if self._callback_error is None:
                try:
                    self._callback(self._to_array(data))
                except BaseException as error:  # kept for __exit__
                    self._callback_error = error


# Captures still running when the interpreter exits are stopped first, so that the capture thread
# never calls into a Python that is shutting down.
_running = weakref.WeakSet()


@atexit.register
def _stop_running_captures():
    for capture in list(_running):
        capture.close()


def record(seconds, device=None, rate=None, channels=None):
    """Records `seconds` of what `device` plays and returns it as a numpy int16 array of shape
    (frames, channels). Blocks arrive only while something plays: it waits up to three seconds
    longer for them, and returns what arrived (shorter, or empty, when the device was silent)."""
    return record_with_rate(seconds, device, rate, channels)[0]


def record_with_rate(seconds, device=None, rate=None, channels=None):
    """record(), and the delivered sample rate (0 when nothing arrived and none was asked)."""
    if seconds < 0:
        raise ValueError("seconds must not be negative")
    parts = []
    frames = 0
    wanted = None
    with Capture(device, rate, channels) as capture:
        deadline = time.monotonic() + seconds + 3.0
        while wanted is None or frames < wanted:
            block = capture.read(timeout=max(0.0, deadline - time.monotonic()))
            if block is None:
                break
            if wanted is None:
                wanted = int(round(seconds * capture.rate))
            parts.append(block)
            frames += len(block)
        delivered_rate, delivered_channels = capture.rate, capture.channels
    if not parts:
        return np.zeros((0, delivered_channels), dtype=np.int16), delivered_rate
    return np.concatenate(parts)[:wanted], delivered_rate
