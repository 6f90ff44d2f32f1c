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
