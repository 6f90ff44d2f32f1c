"""The Python package against the private PulseAudio-compatible server that
scripts/private-sound-server.sh starts: a tone played into one of its null sinks comes back."""

import os
import shutil
import subprocess
import tempfile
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
