"""The Python package against the private PulseAudio-compatible server that
scripts/private-sound-server.sh starts: a tone played into one of its null sinks comes back."""

import os
import shutil
import subprocess
import tempfile
import time
import wave

import numpy as np
import pytest

import sonavel

pytestmark = pytest.mark.pulse

SINK = "sonavel_sink_a"  # "Sonavel Speakers A", 48 kHz, the server's default sink


@pytest.fixture
def tone_playing():
    """Plays 20 s of 1 kHz at -6 dBFS into SINK until the test ends."""
    if shutil.which("paplay") is None:
        pytest.fail("paplay is missing (pulseaudio-utils)")
    rate = 48000
    t = np.arange(rate * 20) / rate
    tone = (0.5 * 32767 * np.sin(2 * np.pi * 1000 * t)).astype("<i2")
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "tone.wav")
        with wave.open(path, "wb") as wav:
            wav.setnchannels(1)
            wav.setsampwidth(2)
            wav.setframerate(rate)
            wav.writeframes(tone.tobytes())
        player = subprocess.Popen(["paplay", "--device=" + SINK, path])
        try:
            yield
        finally:
            player.terminate()
            player.wait(timeout=30)


def test_devices_are_the_servers_sinks():
    listed = sonavel.devices()
    assert SINK in [d.id for d in listed]
    assert "Sonavel Speakers A" in [d.name for d in listed]


def test_record_captures_the_tone_from_the_sink(tone_playing):
    audio = sonavel.record(1.0, device=SINK, rate=16000, channels=1)
    assert audio.shape[1] == 1 and audio.shape[0] > 4000  # an idle null sink may start late
    tail = audio[-4000:, 0].astype(np.float64)
    spectrum = np.abs(np.fft.rfft(tail * np.hanning(len(tail))))
    assert abs(np.argmax(spectrum) * 16000 / len(tail) - 1000) < 20
    assert np.abs(tail).max() > 8000


def test_one_applications_sound_is_captured_by_its_name(tone_playing, run_module):
    deadline = time.monotonic() + 10
    listed = []
    while time.monotonic() < deadline and not listed:
        listed = [a for a in sonavel.applications() if "paplay" in a.name.lower()]
        time.sleep(0.05)
    assert listed, sonavel.applications()
    assert listed[0].device_id == SINK and listed[0].pid > 0
    audio = sonavel.record(1.0, application="PAPLAY", rate=16000, channels=1, latency_ms=100)
    assert audio.shape[0] > 4000
    tail = audio[-4000:, 0].astype(np.float64)
    spectrum = np.abs(np.fft.rfft(tail * np.hanning(len(tail))))
    assert abs(np.argmax(spectrum) * 16000 / len(tail) - 1000) < 20
    run = run_module("sonavel", "--apps")
    assert run.returncode == 0, run.stderr
    assert b"pid %d" % listed[0].pid in run.stdout


def test_an_unknown_device_fails_with_its_name():
    with pytest.raises(sonavel.SonavelError) as raised:
        sonavel.record(0.1, device=len(sonavel.devices()))
    assert raised.value.name == "kCaptureSetDeviceFailed"


@pytest.fixture
def temporary_sink():
    """A null sink of its own, loaded for the test; yields (name, unload)."""
    name = "sonavel_sink_python_gone"
    module = subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=" + name],
                            capture_output=True, text=True, check=True).stdout.strip()
    unloaded = []

    def unload():
        if not unloaded:
            subprocess.run(["pactl", "unload-module", module], check=True)
            unloaded.append(True)

    for _ in range(300):  # some servers add the sink a moment after loading the module
        if name in [d.id for d in sonavel.devices()]:
            break
        time.sleep(0.01)
    try:
        yield name, unload
    finally:
        unload()


def test_a_lost_device_ends_the_iteration_and_shows_in_the_status(temporary_sink):
    name, unload = temporary_sink
    with sonavel.Capture(device=name, rate=16000, channels=1) as capture:
        blocks = capture.blocks()  # no timeout: only the loss can end it
        for _ in range(5):
            assert next(blocks).shape == (160, 1)
        assert capture.status.state == sonavel.State.CAPTURING
        unload()
        remaining = sum(1 for _ in blocks)
        status = capture.status
    assert remaining < 300  # it ended at the loss, not after minutes of blocks
    assert status.state == sonavel.State.DEVICE_LOST
    assert status.last_platform_result & 0xFFFFFFFF == 0x88890004
    assert capture.status == status  # kept after close
    assert capture.counters.blocks_delivered >= 5


@pytest.fixture
def default_sink_restored():
    """Gives the test the server's default sink to change; puts SINK back as the default."""
    try:
        yield
    finally:
        subprocess.run(["pactl", "set-default-sink", SINK], check=True)


def test_a_capture_follows_a_new_default_sink(tone_playing, default_sink_restored):
    # The tone plays on SINK, the default. Moved to sink B, the capture goes on with the same
    # format and an unbroken time line, and counts the move. (Whether the tone's stream moves to
    # B as well is the server's choice: PipeWire moves it, PulseAudio does not.)
    with sonavel.Capture(follow_default=True, continuous_timeline=True, timestamps=True,
                         rate=16000, channels=1) as capture:
        blocks = []
        for block in capture.blocks(timeout=10):  # until the tone is there
            blocks.append(block)
            if np.abs(block.data).max() > 8000 or len(blocks) > 1000:
                break
        assert np.abs(blocks[-1].data).max() > 8000
        subprocess.run(["pactl", "set-default-sink", "sonavel_sink_b"], check=True)
        deadline = time.monotonic() + 30
        while capture.clock.default_device_switches == 0 and time.monotonic() < deadline:
            block = capture.read(timeout=0.1)
            if block is not None:
                blocks.append(block)
        moved_at = len(blocks)
        for block in capture.blocks(timeout=10):
            blocks.append(block)
            if len(blocks) == moved_at + 50:
                break
        clock = capture.clock
        status = capture.status
    assert clock.default_device_switches == 1
    assert status.state == sonavel.State.CAPTURING
    assert len(blocks) == moved_at + 50
    assert all(block.data.shape == (160, 1) for block in blocks)
    assert [block.position for block in blocks] == [160 * i for i in range(len(blocks))]
    assert all(later.time > earlier.time for earlier, later in zip(blocks, blocks[1:]))
