"""python3 -m sonavel: list the output devices, or capture one into a WAV file.

    python3 -m sonavel --list|--apps
    python3 -m sonavel [--device D | --app A [--app-end stop|pause]] [--rate HZ] [--channels N]
                       [--seconds S] [--out FILE.wav|-] [--raw] [--continuous] [--timestamps]
                       [--latency-ms MS]
"""

import argparse
import os
import signal
import struct
import sys
import time

import sonavel


def _parser():
    parser = argparse.ArgumentParser(
        prog="python3 -m sonavel",
        description="Capture what an output device plays (loopback) into a 16-bit PCM WAV file.")
    parser.add_argument("--list", action="store_true",
                        help="list the output devices (index, name, id; * marks the default) "
                             "and exit")
    parser.add_argument("--apps", action="store_true",
                        help="list the applications playing (index, pid, name, device) and exit")
    parser.add_argument("--device", default=None,
                        help="output device: its index in --list, its id, its name or a part of "
                             "a name or id that only one device has (default: the system's "
                             "default output device)")
    parser.add_argument("--app", default=None,
                        help="capture only what one application plays (its process id, its name "
                             "or a part of its name, see --apps) instead of a whole device")
    parser.add_argument("--app-end", default="stop", choices=sorted(sonavel.APPLICATION_ENDS),
                        help="when that application stops playing: stop (end the capture, the "
                             "default) or pause (wait until it plays again)")
    parser.add_argument("--latency-ms", type=int, default=0,
                        help="the capture's latency, 0 (one device period, the default) to %d "
                             "ms; a longer one costs less CPU" % sonavel.LONGEST_LATENCY_MS)
    parser.add_argument("--rate", type=int, default=0,
                        help="sample rate in Hz, 1000..384000 (default: the device's)")
    parser.add_argument("--channels", type=int, default=0, choices=[0, 1, 2],
                        help="1 or 2 (default: the device's)")
    parser.add_argument("--seconds", type=float, default=None,
                        help="how long to record; 0 records until Ctrl-C (default: 5, or until "
                             "Ctrl-C with --out -); Ctrl-C always leaves a complete file")
    parser.add_argument("--out", default="capture.wav",
                        help="WAV file to write (default: capture.wav); - writes to standard "
                             "output, for pipes into sox, ffmpeg or a recogniser")
    parser.add_argument("--raw", action="store_true",
                        help="headerless PCM (signed 16-bit little-endian, interleaved)")
    parser.add_argument("--continuous", action="store_true",
                        help="a continuous time line: silence is recorded while the device plays "
                             "nothing (it then sends no data), so the file keeps the device's "
                             "time, pauses included")
    parser.add_argument("--timestamps", action="store_true",
                        help="ask for each block's capture time and position; the summary says "
                             "when the first block was captured and whether the positions ran "
                             "without a gap")
    return parser


class RawStream:
    """Headerless PCM: the samples as they arrive."""

    def __init__(self, stream, rate, channels, frames=None):
        self.stream, self.channels, self.frames = stream, channels, 0

    def write(self, block):
        self.stream.write(block.astype("<i2").tobytes())
        self.frames += len(block)

    def close(self):
        self.stream.flush()


class WavStream:
    """A 16-bit PCM WAV file written as the audio arrives. A file's header gets the real sizes at
    close; on a pipe, where it cannot be rewritten, the header of a recording whose length is not
    known up front says 0xFFFFFFFF for both sizes, as streaming tools do."""

    def __init__(self, stream, rate, channels, frames=None):
        self.stream, self.channels, self.frames = stream, channels, 0
        try:
            self.seekable = stream.seekable()
        except (AttributeError, OSError):
            self.seekable = False
        data = frames * channels * 2 if frames is not None else 0xFFFFFFFF
        stream.write(self._header(rate, channels, data))

    @staticmethod
    def _header(rate, channels, data_bytes):
        riff = min(36 + data_bytes, 0xFFFFFFFF)
        return (b"RIFF" + struct.pack("<I", riff) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * channels * 2, channels * 2,
                            16) + b"data" + struct.pack("<I", min(data_bytes, 0xFFFFFFFF)))

    def write(self, block):
        self.stream.write(block.astype("<i2").tobytes())
        self.frames += len(block)

    def close(self):
        if self.seekable:
            data = self.frames * self.channels * 2
            self.stream.seek(4)
            self.stream.write(struct.pack("<I", 36 + data))
            self.stream.seek(40)
            self.stream.write(struct.pack("<I", data))
        self.stream.flush()


def _device_argument(text):
    return int(text) if text is not None and text.lstrip("-").isdigit() else text


def _capture_options(options):
    return {"application": options.app, "application_end": options.app_end,
            "latency_ms": options.latency_ms}


def _record(options, open_stream):
    """Writes the capture into the stream that open_stream() gives once the first audio is there
    (so that a failed capture leaves no file behind); returns (frames, rate, channels, status,
    clock, timing) with timing as sonavel._record gives it."""
    writer = RawStream if options.raw else WavStream
    if options.seconds > 0:
        # A known length: recorded first, so that even a pipe gets a header with the real sizes.
        audio, rate, status, clock, timing = sonavel._record(
            options.seconds, _device_argument(options.device), options.rate, options.channels,
            None, options.continuous, options.timestamps, **_capture_options(options))
        if len(audio) == 0:
            _raise_if_ended_by_itself(status)
            raise ValueError("nothing arrived: nothing played on the device")
        out = writer(open_stream(), rate, audio.shape[1], frames=len(audio))
        out.write(audio)
        out.close()
        return len(audio), rate, audio.shape[1], status, clock, timing
    out = None
    first_time, gap_free = None, True
    try:
        with sonavel.Capture(_device_argument(options.device), options.rate, options.channels,
                             continuous_timeline=options.continuous,
                             timestamps=options.timestamps,
                             **_capture_options(options)) as capture:
            for block in capture:  # ends on Ctrl-C, or when the device goes away
                if out is None:
                    out = writer(open_stream(), capture.rate, capture.channels)
                if options.timestamps:
                    if first_time is None:
                        first_time = block.time
                    gap_free = gap_free and block.position == out.frames
                    block = block.data
                out.write(block)
    except KeyboardInterrupt:
        pass  # the end of a recording of unknown length
    if out is None:
        _raise_if_ended_by_itself(capture.status)
        raise ValueError("interrupted before anything arrived")
    out.close()
    timing = (first_time, gap_free) if options.timestamps else None
    return out.frames, capture.rate, capture.channels, capture.status, capture.clock, timing


def _print_clock(options, clock, timing, start_time):
    """The clock lines of the summary, for --continuous and --timestamps (standard error)."""
    if clock.measured_seconds > 0:
        print("  clock   device %+.1f ppm against the system clock (over %.1f s of sound)"
              % (clock.drift_ppm, clock.measured_seconds), file=sys.stderr)
    if options.continuous:
        print("  silence %.3f s added where the device sent nothing (continuous time line)"
              % clock.silence_added_seconds, file=sys.stderr)
    if timing is not None and timing[0]:
        print("  times   first block's first frame captured %+.1f ms from the start; positions %s"
              % ((timing[0] - start_time) / 1e4,
                 "without a gap" if timing[1] else "WITH GAPS"), file=sys.stderr)


def _ended_early_text(status):
    return "the capture ended early: %s (platform result 0x%08X)" % (
        "the device was lost" if status.state == sonavel.State.DEVICE_LOST
        else "the audio system failed", status.last_platform_result & 0xFFFFFFFF)


def _raise_if_ended_by_itself(status):
    if status.state in (sonavel.State.DEVICE_LOST, sonavel.State.FAILED):
        raise ValueError(_ended_early_text(status))


class _AudioStdout:
    """Standard output for the audio alone: the stream gets its own descriptor of it, and
    descriptor 1 points at standard error meanwhile, so that nothing else printed, by this program
    or by a library, can get into the recording."""

    def __init__(self):
        sys.stdout.flush()
        self._saved = os.dup(1)
        self.stream = os.fdopen(os.dup(1), "wb")
        os.dup2(2, 1)

    def close(self):
        try:
            self.stream.close()
        finally:
            sys.stdout.flush()
            os.dup2(self._saved, 1)
            os.close(self._saved)


def main(argv=None):
    options = _parser().parse_args(argv)
    try:
        if options.list:
            for device in sonavel.devices():
                print("%3d %s %-40s  %s" % (device.index, "*" if device.default else " ",
                                            device.name, device.id))
            return 0
        if options.apps:
            for application in sonavel.applications():
                print("%3d  pid %-7d %-32s  on %d %s" % (
                    application.index, application.pid, application.name or "(no name)",
                    application.device_index, application.device_id))
            return 0
        if options.app is not None and options.device is not None:
            raise ValueError("--app and --device exclude each other: an application is captured "
                             "on the device it plays on")
        if options.seconds is None:
            options.seconds = 0.0 if options.out == "-" else 5.0
        if options.seconds < 0:
            raise ValueError("--seconds must not be negative")
        if options.out == "-" and sys.stdout.isatty():
            raise ValueError("--out - writes audio to standard output, which is a terminal; "
                             "redirect it to a file or a pipe")
        opened = []
        audio_stdout = _AudioStdout() if options.out == "-" else None

        def open_stream():
            opened.append(audio_stdout.stream if audio_stdout else open(options.out, "wb"))
            return opened[0]

        # The library's capture times count in 100-ns units of the monotonic clock.
        start_time = time.monotonic_ns() // 100
        try:
            frames, rate, channels, status, clock, timing = _record(options, open_stream)
        finally:
            if audio_stdout:
                audio_stdout.close()
            elif opened:
                opened[0].close()
    except (sonavel.SonavelError, ValueError, OSError) as error:
        print("sonavel: %s" % error, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("sonavel: interrupted; nothing written", file=sys.stderr)
        return 130
    print("%d frames, %d channel(s), %d Hz, %.2f s into %s" % (
        frames, channels, rate, frames / rate, options.out), file=sys.stderr)
    if options.continuous or options.timestamps:
        _print_clock(options, clock, timing, start_time)
    if status.state in (sonavel.State.DEVICE_LOST, sonavel.State.FAILED):
        print("sonavel: %s" % _ended_early_text(status), file=sys.stderr)
        return 1
    if status.state == sonavel.State.APPLICATION_ENDED:
        print("sonavel: the application stopped playing; capture ended", file=sys.stderr)
    return 0


def _stop_request(number, frame):
    raise KeyboardInterrupt


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # a closed pipe ends the recording quietly
    # Ctrl-C and kill both end a recording with a complete file, also when the shell started us
    # with SIGINT ignored (a background job of a script).
    signal.signal(signal.SIGINT, _stop_request)
    signal.signal(signal.SIGTERM, _stop_request)
    sys.exit(main())
