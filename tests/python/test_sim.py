"""The Python package on the simulated engine, whose speakers play the built-in programme
(SONAVEL_SIM_PLAY=programme): 440 Hz on both channels first, at -12 dBFS."""

import os
import signal
import subprocess
import sys
import threading
import time
import wave

import numpy as np
import pytest

import sonavel

SPEAKERS = "Speakers (Sonavel Virtual Audio)"


def run_python(code, **environment):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=120,
                          env=dict(os.environ, **environment))


def test_devices_list_the_simulated_outputs():
    listed = sonavel.devices()
    assert [d.index for d in listed] == list(range(len(listed)))
    assert listed[0].name == SPEAKERS
    assert listed[0].id.startswith("{0.0.0.")
    # The speakers are the simulated engine's default output, and the only default.
    assert [d.default for d in listed] == [True] + [False] * (len(listed) - 1)
    assert sonavel.find_device(None) == 0


@pytest.mark.parametrize("rate, channels, shape_channels", [
    (None, None, 2),    # as the device delivers: 48 kHz stereo
    (16000, 1, 1),      # resampled, mono
    (44100, 2, 2),
])
def test_record_returns_the_asked_length_and_format(rate, channels, shape_channels):
    audio = sonavel.record(0.5, rate=rate, channels=channels)
    expected_rate = rate or 48000
    assert audio.dtype == np.int16
    assert audio.shape == (int(0.5 * expected_rate), shape_channels)
    assert 4000 < np.abs(audio).max() <= 8300  # -12 dBFS is 8192


def test_record_carries_what_the_speakers_play(tmp_path):
    # SONAVEL_SIM_PLAY names a WAV file: a 1 kHz tone at half scale, 44.1 kHz mono, comes back
    # resampled to 16 kHz at the same frequency and level.
    rate = 44100
    tone = (16384 * np.sin(2 * np.pi * 1000 * np.arange(rate) / rate)).astype("<i2")
    path = tmp_path / "tone.wav"
    with wave.open(str(path), "wb") as wav:
        wav.setnchannels(1)
        wav.setsampwidth(2)
        wav.setframerate(rate)
        wav.writeframes(tone.tobytes())
    measured = run_python(
        "import numpy as np, sonavel\n"
        "a = sonavel.record(0.5, rate=16000, channels=1)[:, 0].astype(float)\n"
        "s = np.abs(np.fft.rfft(a * np.hanning(len(a))))\n"
        "print(len(a), np.argmax(s) * 16000 / len(a), np.abs(a[800:]).max())\n",
        SONAVEL_SIM_PLAY=str(path))
    assert measured.returncode == 0, measured.stderr
    frames, frequency, peak = (float(x) for x in measured.stdout.split())
    assert frames == 8000
    assert abs(frequency - 1000) <= 4
    assert 15500 < peak < 17300


def test_device_by_id_and_by_part_of_the_name():
    listed = sonavel.devices()
    assert sonavel.find_device(listed[1].id) == 1
    assert sonavel.find_device("headphones") == 1
    assert sonavel.find_device(listed[1].name.upper()) == 1
    assert sonavel.find_device(listed[1].id[-12:].upper()) == 1  # a part of the id
    with pytest.raises(sonavel.SonavelError, match="names 2 devices"):
        sonavel.find_device("virtual audio")
    with pytest.raises(sonavel.SonavelError, match="no output device"):
        sonavel.find_device("no such thing")


@pytest.mark.parametrize("kwargs, name", [
    ({"device": 99}, "kCaptureSetDeviceFailed"),
    ({"rate": 999}, "kCaptureInvalidArgument"),
    ({"channels": 3}, "kCaptureInvalidArgument"),
    ({"converter": 7}, "kCaptureInvalidArgument"),  # a number the library does not know
])
def test_errors_carry_the_result_name(kwargs, name):
    with pytest.raises(sonavel.SonavelError) as raised:
        sonavel.record(0.1, **kwargs)
    assert raised.value.name == name
    assert name in str(raised.value)
    assert sonavel.result_name(raised.value.code) == name


@pytest.mark.parametrize("code, name", [
    (0, "kCaptureOk"),
    (0x10005, "kCaptureCalledFromCallback"),
    (0x10006, "kCaptureForkedProcess"),
    (0x10008, "kCaptureStartStopFailed"),
    (12345, "unknown result"),
])
def test_result_names(code, name):
    assert sonavel.result_name(code) == name


def test_an_unknown_converter_name_is_refused_before_anything_starts():
    with pytest.raises(ValueError, match="'sinc', 'soxr'"):
        sonavel.Capture(converter="fastest")


@pytest.mark.parametrize("kwargs, error, text", [
    ({"latency_ms": sonavel.LONGEST_LATENCY_MS + 1}, ValueError, "from 0 to 500"),
    ({"latency_ms": -1}, ValueError, "from 0 to 500"),
    ({"latency_ms": 20.5}, TypeError, "whole number"),
    ({"application_end": "wait"}, ValueError, "'stop', 'pause'"),
    ({"application": "x", "device": 0}, ValueError, "no device"),
    ({"application": "x", "follow_default": True}, ValueError, "no device"),
])
def test_options_are_checked_before_anything_starts(kwargs, error, text):
    with pytest.raises(error, match=text):
        sonavel.Capture(**kwargs)


def test_no_application_plays_on_the_simulated_engine():
    # Its programme plays for no application: none is listed, so none can be captured.
    assert sonavel.applications() == []
    with pytest.raises(sonavel.SonavelError, match="no application is playing"):
        sonavel.record(0.1, application="anything")


def test_a_long_latency_still_delivers_whole_10_ms_blocks_without_a_gap():
    with sonavel.Capture(rate=16000, channels=1, latency_ms=200, timestamps=True) as capture:
        blocks = [capture.read(timeout=30) for _ in range(60)]
    assert all(block is not None and block.data.shape == (160, 1) for block in blocks)
    assert [block.position for block in blocks] == [160 * i for i in range(60)]


def _leading_silence(blocks):
    """Frames before the first sample above 1 % of full scale."""
    samples = np.abs(np.concatenate(blocks)[:, 0].astype(np.int32))
    loud = np.nonzero(samples > 327)[0]
    return int(loud[0]) if len(loud) else len(samples)


@pytest.mark.parametrize("converter, most_silence_ms, least_silence_ms", [
    (None, 3, 0),     # libsamplerate: its delay is 0.5-2.5 ms
    ("sinc", 3, 0),
    ("soxr", 25, 8),  # soxr starts with 8-19 ms from 48 kHz
])
def test_each_converter_delivers_whole_16_khz_blocks(converter, most_silence_ms,
                                                     least_silence_ms):
    with sonavel.Capture(rate=16000, channels=1, converter=converter) as capture:
        blocks = [capture.read(timeout=30) for _ in range(30)]
    assert all(block is not None and block.shape == (160, 1) for block in blocks)
    silence = _leading_silence(blocks)
    assert least_silence_ms * 16 <= silence <= most_silence_ms * 16, silence


def test_status_and_counters_follow_the_capture():
    capture = sonavel.Capture(rate=16000, channels=1)
    assert capture.status == (sonavel.State.IDLE, 0)
    assert capture.counters == (0, 0, 0)
    with capture:
        assert capture.read(timeout=30) is not None
        assert capture.status.state == sonavel.State.CAPTURING
        read, early = 1, capture.counters.blocks_delivered
        advanced = False
        for _ in capture.blocks(timeout=30):
            read += 1
            if capture.counters.blocks_delivered >= early + 10:
                advanced = True
                break
        assert advanced
    # After close: the final figures, and every block the library delivered is in the queue.
    status, counters = capture.status, capture.counters
    assert status.state == sonavel.State.STOPPED and status.last_platform_result == 0
    assert status.state.name == "STOPPED"
    read += sum(1 for _ in capture.blocks())
    assert counters.blocks_delivered == read


def test_a_forked_child_is_refused_the_parents_capture():
    # The child must not touch the parent's capture: its calls fail with kCaptureForkedProcess,
    # closing it there only forgets it, and the parent's capture goes on.
    forked = run_python(
        "import os, sonavel, time\n"
        "capture = sonavel.Capture(rate=16000, channels=1)\n"
        "capture.start()\n"
        "assert capture.read(timeout=30) is not None\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    try:\n"
        "        capture.status\n"
        "        os._exit(3)\n"
        "    except sonavel.SonavelError as error:\n"
        "        capture.close()\n"
        "        os._exit(0 if error.name == 'kCaptureForkedProcess' else 4)\n"
        "_, code = os.waitpid(pid, 0)\n"
        "assert os.WEXITSTATUS(code) == 0, code\n"
        "blocks = capture.counters.blocks_delivered\n"
        "deadline = time.monotonic() + 30\n"
        "while capture.counters.blocks_delivered <= blocks and time.monotonic() < deadline:\n"
        "    capture.read(timeout=0.1)\n"
        "assert capture.counters.blocks_delivered > blocks\n"
        "assert capture.status.state == sonavel.State.CAPTURING\n"
        "capture.close()\n")
    assert forked.returncode == 0, forked.stderr


def test_capture_yields_blocks_of_10_ms():
    with sonavel.Capture(device=0, rate=48000, channels=2) as capture:
        blocks = []
        for block in capture.blocks(timeout=10):
            blocks.append(block)
            if len(blocks) == 20:
                break
    assert capture.rate == 48000 and capture.channels == 2
    assert all(block.shape == (480, 2) and block.dtype == np.int16 for block in blocks)
    # Consecutive blocks join without a gap: the tone's samples continue smoothly.
    joined = np.concatenate(blocks)[:, 0].astype(np.int32)
    assert np.abs(np.diff(joined)).max() < 8192


def test_capture_hands_blocks_to_a_callable_on_another_thread():
    received = []
    enough = threading.Event()
    capture_threads = set()

    def on_block(block):
        received.append(block)
        capture_threads.add(threading.current_thread().name)
        if len(received) >= 10:
            enough.set()

    with sonavel.Capture(rate=8000, channels=1, callback=on_block):
        assert enough.wait(30)
    assert all(block.shape[1] == 1 and block.dtype == np.int16 for block in received)
    assert capture_threads == {"sonavel-callback"}


def test_an_exception_in_the_callable_comes_back_from_the_with_block():
    failed = threading.Event()

    def on_block(block):
        failed.set()
        raise RuntimeError("host bug")

    with pytest.raises(RuntimeError, match="host bug"):
        with sonavel.Capture(callback=on_block):
            assert failed.wait(30)


def test_module_lists_and_records_a_wav(tmp_path, run_module):
    listed = run_module("sonavel", "--list")
    assert listed.returncode == 0, listed.stderr
    lines = listed.stdout.decode().splitlines()
    assert SPEAKERS in lines[0] and lines[0].startswith("  0 * ")  # the default output
    assert not any(" * " in line for line in lines[1:])

    out = tmp_path / "speech.wav"
    recorded = run_module("sonavel", "--device", "headphones", "--rate", "16000", "--channels",
                          "1", "--seconds", "0.5", "--out", str(out))
    assert recorded.returncode == 0, recorded.stderr
    with wave.open(str(out), "rb") as wav:
        assert (wav.getframerate(), wav.getnchannels(), wav.getsampwidth()) == (16000, 1, 2)
        assert wav.getnframes() == 8000


@pytest.mark.parametrize("extra, header", [([], 44), (["--raw"], 0)])
def test_module_writes_to_standard_output(run_module, extra, header):
    recorded = run_module("sonavel", "--seconds", "0.2", "--out", "-", *extra)
    assert recorded.returncode == 0, recorded.stderr
    data = recorded.stdout
    assert (data[:4] == b"RIFF" and data[8:12] == b"WAVE") == (header == 44)
    assert len(data) == header + int(0.2 * 48000) * 2 * 2


def test_nothing_printed_during_a_capture_reaches_the_stream():
    # The library (or anything else in the process) printing to standard output while the audio
    # goes there: the text ends up on standard error, the stream stays a clean WAV file.
    stray = run_python(
        "import ctypes, sys, sonavel, sonavel.__main__ as cli\n"
        "record = sonavel._record\n"
        "def noisy(*args, **kwargs):\n"
        "    ctypes.CDLL(None).printf(b'stray C output\\n')\n"
        "    ctypes.CDLL(None).fflush(None)\n"
        "    print('stray Python output')\n"
        "    return record(*args, **kwargs)\n"
        "sonavel._record = noisy\n"
        "sys.exit(cli.main(['--seconds', '0.2', '--out', '-']))\n")
    assert stray.returncode == 0, stray.stderr
    assert stray.stdout[:4] == b"RIFF" and len(stray.stdout) == 44 + int(0.2 * 48000) * 2 * 2
    assert b"stray C output" in stray.stderr and b"stray Python output" in stray.stderr


@pytest.mark.parametrize("extra, header", [([], 44), (["--raw"], 0)])
def test_module_streams_to_standard_output_until_interrupted(extra, header):
    # --out - without --seconds records until Ctrl-C: a header of unknown length, whole frames.
    recorder = subprocess.Popen([sys.executable, "-m", "sonavel", "--out", "-", *extra],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        start = recorder.stdout.read(header + 9600)
    finally:
        recorder.send_signal(signal.SIGINT)
        rest, stderr = recorder.communicate(timeout=60)
    assert recorder.returncode == 0, stderr
    data = start + rest
    if header:
        assert data[:4] == b"RIFF" and data[40:44] == b"\xff\xff\xff\xff"
    assert len(data) >= header + 9600 and (len(data) - header) % 4 == 0


def test_module_records_until_interrupted_and_leaves_a_complete_file(tmp_path):
    out = tmp_path / "until.wav"
    recorder = subprocess.Popen([sys.executable, "-m", "sonavel", "--seconds", "0", "--channels",
                                 "1", "--out", str(out)], stderr=subprocess.PIPE)
    try:
        for _ in range(3000):  # until a tenth of a second of audio is in the file
            if out.exists() and out.stat().st_size > 44 + 9600:
                break
            time.sleep(0.01)
    finally:
        recorder.send_signal(signal.SIGINT)
        _, stderr = recorder.communicate(timeout=60)
    assert recorder.returncode == 0, stderr
    with wave.open(str(out), "rb") as wav:
        assert wav.getnchannels() == 1 and wav.getframerate() == 48000
        assert wav.getnframes() >= 4800
        assert 44 + 2 * wav.getnframes() == out.stat().st_size


def test_module_reports_errors_on_stderr(tmp_path, run_module):
    failed = run_module("sonavel", "--device", "99", "--seconds", "0.1", "--out", "-")
    assert failed.returncode == 1
    assert failed.stdout == b""
    assert b"kCaptureSetDeviceFailed" in failed.stderr
    missing = run_module("sonavel", "--device", "99", "--out", str(tmp_path / "never.wav"))
    assert missing.returncode == 1 and not (tmp_path / "never.wav").exists()


def test_plot_draws_a_png(tmp_path, run_module):
    audio = sonavel.record(0.5)
    wav_path = tmp_path / "capture.wav"
    with wave.open(str(wav_path), "wb") as wav:
        wav.setnchannels(2)
        wav.setsampwidth(2)
        wav.setframerate(48000)
        wav.writeframes(audio.tobytes())
    drawn = run_module("sonavel.plot", str(wav_path))
    assert drawn.returncode == 0, drawn.stderr
    png = (tmp_path / "capture.png").read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and len(png) > 10000

    not_wav = tmp_path / "text.wav"
    not_wav.write_text("no audio")
    refused = run_module("sonavel.plot", str(not_wav), str(tmp_path / "x.png"))
    assert refused.returncode == 1 and b"sonavel.plot:" in refused.stderr
    assert not os.path.exists(tmp_path / "x.png")


def test_library_lookup_honours_sonavel_library(tmp_path):
    failed = run_python("import sonavel; sonavel.devices()",
                        SONAVEL_LIBRARY=str(tmp_path / "missing.so"))
    assert failed.returncode != 0
    assert b"missing.so" in failed.stderr and b"SONAVEL_LIBRARY" in failed.stderr


def test_a_silent_device_records_nothing_and_does_not_hang():
    silent = run_python("import sonavel; a = sonavel.record(0.2, rate=16000, channels=1); "
                        "print(a.shape, a.dtype)", SONAVEL_SIM_PLAY="")
    assert silent.returncode == 0, silent.stderr
    assert silent.stdout.strip() == b"(0, 1) int16"


def test_a_capture_left_running_at_exit_is_stopped():
    # Neither closed nor left by a with block: the interpreter's exit stops it before shutting
    # down, so the capture thread never calls into a finished interpreter.
    left = run_python("import sonavel, threading\n"
                      "seen = threading.Event()\n"
                      "handed = sonavel.Capture(callback=lambda block: seen.set())\n"
                      "handed.start()\n"
                      "read = sonavel.Capture(device=1)\n"
                      "read.start()\n"
                      "assert seen.wait(30) and read.read(timeout=30) is not None\n")
    assert left.returncode == 0, left.stderr
    assert left.stderr == b""


def _timed_blocks(count, **kwargs):
    with sonavel.Capture(timestamps=True, **kwargs) as capture:
        blocks = [capture.read(timeout=30) for _ in range(count)]
        clock = capture.clock
    return blocks, capture, clock


@pytest.mark.parametrize("kwargs, rate, channels", [
    ({}, 48000, 2),                                         # the device's own format
    ({"rate": 16000, "channels": 1}, 16000, 1),             # converted
    ({"continuous_timeline": True}, 48000, 2),
    ({"follow_default": True, "continuous_timeline": True, "rate": 44100}, 44100, 2),
])
def test_timestamped_blocks_run_without_a_gap(kwargs, rate, channels):
    before = time.monotonic_ns() // 100
    blocks, capture, clock = _timed_blocks(50, **kwargs)
    after = time.monotonic_ns() // 100
    assert all(isinstance(block, sonavel.Block) for block in blocks)
    assert all(block.data.dtype == np.int16 and block.data.shape[1] == channels
               for block in blocks)
    positions = [block.position for block in blocks]
    frames = np.cumsum([0] + [len(block.data) for block in blocks[:-1]])
    assert positions == list(frames)  # from 0, each the frames before it
    times = np.array([block.time for block in blocks])
    assert np.all(np.diff(times) > 0)
    # Capture times of the monotonic clock, within the capture (a converted capture's first
    # blocks hold its start-up silence, slightly before the start), and keeping pace with the
    # positions.
    assert before - 10 ** 6 < times[0] and times[-1] < after
    assert np.abs((times - times[0]) - np.array(positions) * 10 ** 7 / rate).max() < 3 * 10 ** 5
    assert capture.rate == rate
    assert clock.default_device_switches == 0 and clock.measured_seconds > 0
    assert -1000 < clock.drift_ppm < 1000


def test_blocks_are_bare_arrays_without_timestamps_and_the_clock_reads_zero_before_start():
    capture = sonavel.Capture(follow_default=True, continuous_timeline=True)
    assert capture.clock == (0.0, 0.0, 0.0, 0)
    with capture:
        blocks = [capture.read(timeout=30) for _ in range(50)]
    assert all(isinstance(block, np.ndarray) and block.shape == (480, 2) for block in blocks)
    assert capture.clock.measured_seconds > 0  # kept after close()


def test_follow_default_takes_no_device():
    with pytest.raises(ValueError, match="follow_default"):
        sonavel.Capture(device=1, follow_default=True)


def test_a_continuous_time_line_records_a_silent_device_whole(tmp_path, run_module):
    # Nothing plays: without the time line nothing arrives; with it, silence of the whole length,
    # and the clock says how much was added.
    silent = run_python(
        "import numpy as np, sonavel\n"
        "a = sonavel.record(0.3, rate=16000, channels=1, continuous_timeline=True)\n"
        "with sonavel.Capture(continuous_timeline=True, timestamps=True) as c:\n"
        "    blocks = [c.read(timeout=30) for _ in range(20)]\n"
        "print(a.shape, np.abs(a).max(), blocks[-1].position, c.clock.silence_added_seconds)\n",
        SONAVEL_SIM_PLAY="")
    assert silent.returncode == 0, silent.stderr
    shape_text, peak, position, added = silent.stdout.decode().rsplit(" ", 3)
    assert shape_text == "(4800, 1)" and int(peak) == 0
    assert int(position) == 19 * 480 and float(added) >= 0.19

    out = tmp_path / "silence.wav"
    recorded = run_module("sonavel", "--seconds", "0.3", "--continuous", "--timestamps", "--out",
                          str(out), environment={"SONAVEL_SIM_PLAY": ""})
    assert recorded.returncode == 0, recorded.stderr
    with wave.open(str(out), "rb") as wav:
        assert wav.getnframes() == int(0.3 * 48000)
    summary = recorded.stderr.decode()
    assert "s added where the device sent nothing" in summary
    assert "positions without a gap" in summary


@pytest.mark.parametrize("extra", [["--timestamps"], ["--continuous", "--timestamps", "--raw"]])
def test_module_streams_with_timestamps_until_interrupted(extra):
    recorder = subprocess.Popen([sys.executable, "-m", "sonavel", "--out", "-", *extra],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        start = recorder.stdout.read(44 + 9600)
    finally:
        recorder.send_signal(signal.SIGINT)
        rest, stderr = recorder.communicate(timeout=60)
    assert recorder.returncode == 0, stderr
    assert len(start + rest) >= 44 + 9600
    assert b"positions without a gap" in stderr and b"ppm against the system clock" in stderr
