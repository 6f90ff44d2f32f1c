"""Sonavel for Python: capture what an output device plays (loopback capture) as numpy arrays.

    import sonavel
    for device in sonavel.devices():
        print(device.index, device.name, device.id)
    audio = sonavel.record(2.0, rate=16000, channels=1)   # int16 array, shape (frames, channels)

    with sonavel.Capture(device=0) as capture:            # blocks of 10 ms as they arrive
        for block in capture.blocks(timeout=1.0):
            ...
    print(capture.status, capture.counters)               # how it ended, what was lost

    with sonavel.Capture(follow_default=True, continuous_timeline=True,
                         timestamps=True) as capture:     # Block(data, time, position)
        for data, capture_time, position in capture.blocks(timeout=1.0):
            ...
    print(capture.clock)                                  # drift, silence added, moves

    for application in sonavel.applications():             # what each application plays
        print(application.index, application.pid, application.name, application.device_index)
    with sonavel.Capture(application="paplay", latency_ms=200) as capture:
        ...

The library is libsonavel.so, reached through its C interface (sonavel_c.h) with ctypes.
"""

import atexit
import collections
import ctypes
import enum
import os
import queue
import threading
import time
import weakref

import numpy as np

from ._library import APPLICATION_ENDS, CONVERTERS, DATA_CALLBACK_EX, DEVICE_TEXT_SIZE
from ._library import LONGEST_LATENCY_MS, lib, result_name
from ._library import ClockStatus as _ClockRecord
from ._library import Counters as _CountersRecord
from ._library import Options as _OptionsRecord
from ._library import Status as _StatusRecord

__all__ = ["APPLICATION_ENDS", "CONVERTERS", "LONGEST_LATENCY_MS", "Application", "Block", "Capture",
           "Clock", "Counters", "Device", "SonavelError", "State", "Status", "applications",
           "devices", "find_application", "find_device", "record", "record_with_rate",
           "result_name", "version"]


class SonavelError(Exception):
    """A call into the library failed. `code` is the result code (None when the failure has
    none), `name` its name as the host guide lists it ("kCaptureSetDeviceFailed"...)."""

    def __init__(self, message, code=None):
        self.code = code
        self.name = result_name(code) if code is not None else None
        if code is not None:
            message = "%s: %s (%d)" % (message, self.name, code)
        super().__init__(message)


# default: True for the system's default output device (the one applications play to).
Device = collections.namedtuple("Device", ["index", "name", "id", "default"])

# An application stream playing now: its index in the list, the application's name, its process
# id (0: unknown) and the output device it plays on (index and id, as in devices()).
Application = collections.namedtuple("Application",
                                     ["index", "name", "pid", "device_index", "device_id"])


class State(enum.IntEnum):
    """How a capture stands (Status.state); the values of the C interface's SONAVEL_STATE_*."""

    IDLE = 0         # not started yet
    CAPTURING = 1    # running (also while nothing plays and no blocks arrive)
    STOPPED = 2      # ended by close()
    DEVICE_LOST = 3  # ended by itself: the device was removed or the sound server went away
    FAILED = 4       # ended by itself on another failure of the audio system
    APPLICATION_ENDED = 5  # ended by itself: the captured application stopped playing


# state: a State (a plain int for a state this package does not know); last_platform_result: the
# audio system's result that ended the capture (DEVICE_LOST, FAILED), else 0.
Status = collections.namedtuple("Status", ["state", "last_platform_result"])

# Counted from the start of the capture, at the device's own rate: blocks the library delivered,
# frames lost by the device or system before the library could read them, frames lost because
# the library's callback was held too long (for this package: the interpreter did not let its
# capture thread in, the GIL held by a long computation).
Counters = collections.namedtuple(
    "Counters", ["blocks_delivered", "frames_dropped_by_device", "frames_dropped_host_too_slow"])

# The capture's clock, from the start of the capture: the device's clock against the system's in
# parts per million (positive: the device runs fast) and the seconds of sound that was measured
# over (0: not yet); the seconds of silence the continuous time line added; and, for a capture
# that follows the default output, the times it moved to a new device.
Clock = collections.namedtuple(
    "Clock", ["drift_ppm", "measured_seconds", "silence_added_seconds",
              "default_device_switches"])

# A block of a capture with timestamps: data, the numpy int16 array (frames, channels); time, when
# its first frame was captured, in 100-ns units of the system's monotonic clock (on Linux
# time.monotonic_ns() // 100 counts the same; time / 1e7 is seconds); position, that frame's
# index from the capture's start at the delivered rate (0, then the frames of the blocks before).
Block = collections.namedtuple("Block", ["data", "time", "position"])

_ENDED_BY_ITSELF = (State.DEVICE_LOST, State.FAILED, State.APPLICATION_ENDED)


def _state(value):
    try:
        return State(value)
    except ValueError:
        return value


def _converter_value(converter):
    """The SONAVEL_CONVERTER_* value for a converter name ("sinc", "soxr"), None (the default)
    or a number (passed on, for the library to judge)."""
    if converter is None:
        return CONVERTERS["sinc"]
    if isinstance(converter, str):
        if converter not in CONVERTERS:
            raise ValueError("converter must be one of %s, not %r"
                             % (", ".join(repr(name) for name in CONVERTERS), converter))
        return CONVERTERS[converter]
    if isinstance(converter, int) and not isinstance(converter, bool):
        return converter
    raise TypeError("converter must be a name (%s) or None" % ", ".join(CONVERTERS))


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

    def status(self):
        record = _StatusRecord()
        _check("sonavel_get_status", lib.sonavel_get_status(self.pointer, ctypes.byref(record)))
        return Status(_state(record.state), record.last_platform_result)

    def counters(self):
        record = _CountersRecord()
        _check("sonavel_get_counters",
               lib.sonavel_get_counters(self.pointer, ctypes.byref(record)))
        return Counters(record.blocks_delivered, record.frames_dropped_by_device,
                        record.frames_dropped_host_too_slow)

    def clock(self):
        record = _ClockRecord()
        _check("sonavel_get_clock_status",
               lib.sonavel_get_clock_status(self.pointer, ctypes.byref(record)))
        return Clock(record.drift_ppm, record.measured_seconds, record.silence_added_seconds,
                     record.default_device_switches)

    def devices(self):
        count = self.get(lib.sonavel_device_count)
        if count < 0:
            raise SonavelError("the audio system could not count its output devices")
        default = self.get(lib.sonavel_default_device)  # -1: none
        listed = []
        for index in range(count):
            name = ctypes.create_string_buffer(DEVICE_TEXT_SIZE)
            device_id = ctypes.create_string_buffer(DEVICE_TEXT_SIZE)
            _check("sonavel_device_name",
                   lib.sonavel_device_name(self.pointer, index, name, device_id))
            listed.append(Device(index, name.value.decode("utf-8", "replace"),
                                 device_id.value.decode("utf-8", "replace"), index == default))
        return listed

    def applications(self):
        count = self.get(lib.sonavel_application_count)
        if count < 0:
            raise SonavelError("the audio system could not list the applications playing")
        listed = []
        for index in range(count):
            name = ctypes.create_string_buffer(DEVICE_TEXT_SIZE)
            device_id = ctypes.create_string_buffer(DEVICE_TEXT_SIZE)
            pid = ctypes.c_uint32(0)
            device_index = ctypes.c_int(-1)
            code = lib.sonavel_application_name(self.pointer, index, name, ctypes.byref(pid),
                                                ctypes.byref(device_index), device_id)
            if code != 0:  # the stream ended since the count: the list is what remains
                break
            listed.append(Application(index, name.value.decode("utf-8", "replace"), pid.value,
                                      device_index.value,
                                      device_id.value.decode("utf-8", "replace")))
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
    """The index of `device`: an index; a device id; a device's whole name (ignoring case); or a
    part of a name or id that only one device has (ignoring case). None stands for the system's
    default output device (device 0 when there is none). Raises SonavelError for no match or an
    ambiguous part."""
    if device is None:
        listed = devices() if listed is None else listed
        return next((entry.index for entry in listed if entry.default), 0)
    if isinstance(device, int):
        return device
    listed = devices() if listed is None else listed
    for entry in listed:
        if entry.id == device:
            return entry.index
    wanted = device.lower()
    exact = [entry for entry in listed if entry.name.lower() == wanted]
    matches = exact if len(exact) == 1 else [
        entry for entry in listed if wanted in entry.name.lower() or wanted in entry.id.lower()]
    if len(matches) == 1:
        return matches[0].index
    if not matches:
        raise SonavelError("no output device is named or has the id %r" % device)
    raise SonavelError("%r names %d devices: %s" % (device, len(matches),
                                                     ", ".join(m.name for m in matches)))


def applications():
    """The application streams playing now, as Application(index, name, pid, device_index,
    device_id) (PulseAudio, PipeWire and the simulated engine; elsewhere none)."""
    handle = _Handle()
    try:
        return handle.applications()
    finally:
        handle.close()


def find_application(application, listed=None):
    """The index of `application` among `listed` (default: applications()): its process id (an
    int, or a string of digits); its whole name; or a part of its name (ignoring case) that only
    one application has. Raises SonavelError for no match or an ambiguous part; several streams
    of one application (same name and pid) count as one, the first."""
    listed = applications() if listed is None else listed
    if not listed:
        raise SonavelError("no application is playing")

    def distinct(matches):
        first = {}
        for entry in matches:
            first.setdefault((entry.name, entry.pid), entry)
        return list(first.values())

    found = []
    text = str(application)
    if isinstance(application, int) or text.isdigit():
        found = distinct(entry for entry in listed if entry.pid == int(text))
    if not found:
        found = distinct(entry for entry in listed if entry.name == text)
    if not found and text:
        found = distinct(entry for entry in listed if text.lower() in entry.name.lower())
    if len(found) == 1:
        return found[0].index
    if not found:
        raise SonavelError("no playing application is called or has the process id %r" % text)
    raise SonavelError("%r names several applications: %s" % (
        text, ", ".join("%s (pid %d)" % (entry.name, entry.pid) for entry in found)))


def _application_end_value(application_end):
    if application_end not in APPLICATION_ENDS:
        raise ValueError("application_end must be one of %s, not %r"
                         % (", ".join(repr(name) for name in APPLICATION_ENDS), application_end))
    return APPLICATION_ENDS[application_end]


def _latency_value(latency_ms):
    if latency_ms is None:
        return 0
    if isinstance(latency_ms, bool) or not isinstance(latency_ms, int):
        raise TypeError("latency_ms must be a whole number of milliseconds or None")
    if not 0 <= latency_ms <= LONGEST_LATENCY_MS:
        raise ValueError("latency_ms must be from 0 to %d, not %d"
                         % (LONGEST_LATENCY_MS, latency_ms))
    return latency_ms


class Capture:
    """A running loopback capture of one output device, as a context manager.

    device: index, id, name or a unique part of a name or id (None: the system's default output).
    rate: Hz, None or 0 for the device's own rate; channels: 1 or 2, None or 0 for the device's
    own. callback: a callable given each block; it runs on a thread of this object (never on the
    library's capture thread), and an exception it raises stops the deliveries and is raised
    again when the capture ends. Without a callback, read(), blocks() or iteration give the
    blocks. converter: the sample-rate converter for a rate the device does not deliver, "sinc"
    (libsamplerate, the default) or "soxr" (far cheaper, more silence at the start); an unknown
    name raises ValueError.

    follow_default: capture the system's default output and follow it (device must be None): when
    the user picks another default output, or the followed one goes away, the capture moves to
    the new default by itself, in the same format (clock.default_device_switches counts the
    moves). continuous_timeline: silent blocks where the device sends nothing (nothing plays, or
    frames lost), paced by its clock, so that a sound played t seconds after the start lies t
    seconds into the capture. timestamps: each block comes as Block(data, time, position) (see
    Block) instead of the bare array.

    application: capture only what one application plays (see applications() and
    find_application(): a process id, a name or a unique part of one) instead of a device's whole
    mix; device must be None. application_end: what happens when it stops playing, "stop" (the
    capture ends by itself, state APPLICATION_ENDED: the default) or "pause" (nothing is delivered
    until the same application plays again). latency_ms: the capture's latency, 0 or None (one
    device period, the default) up to LONGEST_LATENCY_MS; a longer one costs less CPU, and the
    blocks, still 10 ms each, come in bursts.

    A block is a numpy int16 array of shape (frames, channels): 10 ms of audio. Without a
    continuous time line blocks arrive only while something plays on the device. Blocks are
    queued from the capture thread and kept until they are read, so none is lost however late
    they are read. `status`, `counters` and `clock` tell how the capture stands, what it lost and
    how its clock runs; they stay readable after close().
    """

    def __init__(self, device=None, rate=None, channels=None, callback=None, converter=None,
                 continuous_timeline=False, timestamps=False, follow_default=False,
                 application=None, application_end="stop", latency_ms=None):
        if follow_default and device is not None:
            raise ValueError("follow_default follows the default output: give no device")
        if application is not None and (device is not None or follow_default):
            raise ValueError("an application is captured on the device it plays on: "
                             "give no device and no follow_default")
        self._application = application
        self._application_end = _application_end_value(application_end)
        self._latency_ms = _latency_value(latency_ms)
        self._follow_default = bool(follow_default)
        self._continuous_timeline = bool(continuous_timeline)
        self._timestamps = bool(timestamps)
        self._device = device
        self._rate = rate or 0
        self._channels = channels or 0
        self._callback = callback
        self._converter = _converter_value(converter)
        self._pid = None
        self._final = None  # (Status, Counters, Clock) read at close()
        self._queue = queue.SimpleQueue()
        self._handle = None
        self._handle_lock = threading.Lock()  # the dispatcher reads the format while main closes
        self._dispatcher = None
        self._callback_error = None
        self._delivered_format = None
        # Runs on the library's capture thread: copy the block and return. It holds the queue, not
        # this object, so that an abandoned capture is collected (and closed) as usual.
        put = self._queue.put
        self._on_block = DATA_CALLBACK_EX(
            lambda data, length, when, position, _: put(
                (ctypes.string_at(data, length), when, position)))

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
            index = None
            application_index = None
            if self._application is not None:
                application_index = find_application(self._application, handle.applications())
            elif not self._follow_default:
                listed = handle.devices() if not isinstance(self._device, int) else None
                index = find_device(self._device, listed)
            _check("sonavel_set_sample_rate", lib.sonavel_set_sample_rate(handle.pointer, self._rate))
            _check("sonavel_set_channels", lib.sonavel_set_channels(handle.pointer, self._channels))
            _check("sonavel_set_callback_ex",
                   lib.sonavel_set_callback_ex(handle.pointer, self._on_block, None))
            options = _OptionsRecord(converter=self._converter,
                                     continuous_timeline=int(self._continuous_timeline),
                                     timestamps=int(self._timestamps),
                                     application_end=self._application_end,
                                     latency_ms=self._latency_ms)
            _check("sonavel_set_options", lib.sonavel_set_options(handle.pointer, ctypes.byref(options)))
            if application_index is not None:
                _check("sonavel_set_application",
                       lib.sonavel_set_application(handle.pointer, application_index))
            elif self._follow_default:
                _check("sonavel_set_default_device", lib.sonavel_set_default_device(handle.pointer))
            else:
                _check("sonavel_set_device", lib.sonavel_set_device(handle.pointer, index))
            _check("sonavel_start", lib.sonavel_start(handle.pointer))
        except BaseException:
            handle.close()
            raise
        self._handle = handle
        self._pid = os.getpid()
        self._final = None
        _running.add(self)
        if self._callback is not None:
            self._dispatcher = threading.Thread(target=self._dispatch, name="sonavel-callback",
                                                daemon=True)
            self._dispatcher.start()

    def close(self):
        """Stops the capture: no block arrives after it returns (queued ones can still be read)."""
        if getattr(self, "_handle", None) is not None:
            _running.discard(self)
            if self._pid != os.getpid():
                # A forked child: the capture is the parent's. Destroying the handle only forgets
                # it (the library does not touch the parent's capture from here).
                with self._handle_lock:
                    self._handle.close()
                    self._handle = None
                self._dispatcher = None
                return
            with self._handle_lock:
                self._learn_format_locked()
                stop = lib.sonavel_stop(self._handle.pointer)
                try:
                    self._final = (self._handle.status(), self._handle.counters(),
                                   self._handle.clock())
                except SonavelError:
                    self._final = None
                self._handle.close()
                self._handle = None
            if self._dispatcher is not None:
                self._queue.put(None)
                if self._dispatcher is not threading.current_thread():  # closed by the callable
                    self._dispatcher.join()
                self._dispatcher = None
            _check("sonavel_stop", stop)

    @property
    def status(self):
        """Status(state, last_platform_result): State.IDLE before start(), CAPTURING while it
        runs, STOPPED after close(), DEVICE_LOST or FAILED once it ended by itself (blocks() and
        iteration then end)."""
        return self._status_and_counters()[0]

    @property
    def counters(self):
        """Counters(blocks_delivered, frames_dropped_by_device, frames_dropped_host_too_slow),
        from the start of the capture; zeros before start()."""
        return self._status_and_counters()[1]

    @property
    def clock(self):
        """Clock(drift_ppm, measured_seconds, silence_added_seconds, default_device_switches),
        from the start of the capture; zeros before start()."""
        return self._status_and_counters()[2]

    def _status_and_counters(self):
        with self._handle_lock:
            if self._handle is not None:
                return self._handle.status(), self._handle.counters(), self._handle.clock()
            if self._final is not None:
                return self._final
        return Status(State.IDLE, 0), Counters(0, 0, 0), Clock(0.0, 0.0, 0.0, 0)

    def ended_by_itself(self):
        """True once the capture ended without close(): the device went away, the audio system
        failed or the captured application stopped playing (see status)."""
        with self._handle_lock:
            if self._handle is not None:
                return self._handle.status().state in _ENDED_BY_ITSELF
            return self._final is not None and self._final[0].state in _ENDED_BY_ITSELF

    @property
    def rate(self):
        """The delivered rate once a block arrived; before that, what was asked (0: unknown)."""
        return self._format()[0]

    @property
    def channels(self):
        """The delivered channel count once a block arrived; before, what was asked (0: unknown)."""
        return self._format()[1]

    def read(self, timeout=None):
        """The next block (a Block with timestamps), waiting at most `timeout` seconds (None: as
        long as it takes); None when none came in time."""
        try:
            queued = self._queue.get(timeout=timeout)
        except queue.Empty:
            return None
        return self._to_block(queued) if queued is not None else None

    def blocks(self, timeout=None):
        """Yields blocks until none arrives for `timeout` seconds (None: until the capture is
        closed, or ended by itself, and its queue is empty)."""
        while True:
            if timeout is None and self._handle is None and self._queue.empty():
                return
            block = self.read(timeout if timeout is not None else 0.1)
            if block is not None:
                yield block
            elif timeout is not None or self.ended_by_itself():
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

    def _to_block(self, queued):
        data, when, position = queued
        self._learn_format()
        channels = self._format()[1] or 1
        array = np.frombuffer(data, dtype="<i2").astype(np.int16).reshape(-1, channels)
        return Block(array, when, position) if self._timestamps else array

    def _dispatch(self):
        while True:
            queued = self._queue.get()
            if queued is None:
                return
            if self._callback_error is None:
                try:
                    self._callback(self._to_block(queued))
                except BaseException as error:  # kept for __exit__
                    self._callback_error = error


# Captures still running when the interpreter exits are stopped first, so that the capture thread
# never calls into a Python that is shutting down.
_running = weakref.WeakSet()


@atexit.register
def _stop_running_captures():
    for capture in list(_running):
        capture.close()


def record(seconds, device=None, rate=None, channels=None, converter=None,
           continuous_timeline=False, **capture_options):
    """Records `seconds` of what `device` plays and returns it as a numpy int16 array of shape
    (frames, channels). Without a continuous time line blocks arrive only while something plays:
    it waits up to three seconds longer for them, and returns what arrived (shorter, or empty,
    when the device was silent or went away); with continuous_timeline=True the silences are in
    the recording, which has the whole length, sound at its time. converter, and the keywords
    application, application_end and latency_ms, as for Capture."""
    return _record(seconds, device, rate, channels, converter, continuous_timeline,
                   **capture_options)[0]


def record_with_rate(seconds, device=None, rate=None, channels=None, converter=None,
                     continuous_timeline=False, **capture_options):
    """record(), and the delivered sample rate (0 when nothing arrived and none was asked)."""
    return _record(seconds, device, rate, channels, converter, continuous_timeline,
                   **capture_options)[:2]


def _record(seconds, device, rate, channels, converter, continuous_timeline=False,
            timestamps=False, **capture_options):
    """(audio, delivered rate, final Status, final Clock, timing) of a recording; timing is None
    without timestamps, else (the first block's capture time, whether every block's position
    was the frames before it)."""
    if seconds < 0:
        raise ValueError("seconds must not be negative")
    parts = []
    frames = 0
    wanted = None
    first_time, gap_free = None, True
    with Capture(device, rate, channels, converter=converter,
                 continuous_timeline=continuous_timeline, timestamps=timestamps,
                 **capture_options) as capture:
        deadline = time.monotonic() + seconds + 3.0
        while wanted is None or frames < wanted:
            remaining = deadline - time.monotonic()
            block = capture.read(timeout=max(0.0, min(remaining, 0.1)))
            if block is None:
                if remaining <= 0 or capture.ended_by_itself():
                    break
                continue
            if timestamps:
                if first_time is None:
                    first_time = block.time
                gap_free = gap_free and block.position == frames
                block = block.data
            if wanted is None:
                wanted = int(round(seconds * capture.rate))
            parts.append(block)
            frames += len(block)
        delivered_rate, delivered_channels = capture.rate, capture.channels
    timing = (first_time, gap_free) if timestamps else None
    if not parts:
        audio = np.zeros((0, delivered_channels), dtype=np.int16)
    else:
        audio = np.concatenate(parts)[:wanted]
    return audio, delivered_rate, capture.status, capture.clock, timing
