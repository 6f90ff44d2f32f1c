"""python3 -m sonavel.plot FILE.wav [OUT.png]: the waveform and a spectrogram of a 16-bit WAV
file, time in seconds (OUT.png defaults to FILE.png)."""

import os
import sys
import wave

import numpy as np


def read_wav(path):
    """(samples as float in -1..1 of shape (frames, channels), rate) of a 16-bit PCM WAV file."""
    with wave.open(path, "rb") as source:
        if source.getsampwidth() != 2:
            raise ValueError("%s: %d-bit samples; only 16-bit PCM is drawn" %
                             (path, 8 * source.getsampwidth()))
        channels, rate = source.getnchannels(), source.getframerate()
        data = np.frombuffer(source.readframes(source.getnframes()), dtype="<i2")
    return data.reshape(-1, channels).astype(np.float64) / 32768.0, rate


def plot(path, out):
    import matplotlib

    matplotlib.use("Agg")  # files only: no display needed
    import matplotlib.pyplot as plt

    samples, rate = read_wav(path)
    frames, channels = samples.shape
    if frames == 0:
        raise ValueError("%s holds no audio" % path)
    seconds = np.arange(frames) / rate
    # A narrow third column holds the colour bar, so that both plots span the same time axis.
    figure, axes = plt.subplots(
        2, 2, figsize=(9, 5.5), sharex="col",
        gridspec_kw={"height_ratios": [1, 1.4], "width_ratios": [40, 1], "wspace": 0.03})
    (wave_axes, unused_axes), (spectrum_axes, colour_axes) = axes
    unused_axes.axis("off")
    labels = (["left", "right"] if channels == 2 else
              ["channel %d" % (c + 1) for c in range(channels)])
    for channel in range(channels):
        wave_axes.plot(seconds, samples[:, channel], linewidth=0.5, label=labels[channel],
                       alpha=0.8)
    wave_axes.set_ylim(-1.05, 1.05)
    wave_axes.set_ylabel("amplitude (full scale)")
    wave_axes.set_title("%s: %d Hz, %d channel(s), %.2f s" % (
        os.path.basename(path), rate, channels, frames / rate))
    if channels > 1:
        wave_axes.legend(loc="upper right", fontsize="small")
    wave_axes.grid(True, alpha=0.3)
    wave_axes.set_xlim(0, frames / rate)

    # The spectrogram of the channels' mean: what the recording holds, as a listener hears it.
    mono = samples.mean(axis=1)
    window = 1024 if frames >= 1024 else max(16, 1 << (frames.bit_length() - 1))
    colours = matplotlib.colormaps["magma"].copy()
    colours.set_bad(colours(0.0))  # digital silence (-inf dB) drawn as the floor
    with np.errstate(divide="ignore"):
        _, _, _, image = spectrum_axes.specgram(mono, NFFT=window, Fs=rate, noverlap=window // 2,
                                                cmap=colours, vmin=-120, vmax=0, scale="dB",
                                                mode="magnitude")
    spectrum_axes.set_ylabel("frequency (Hz)")
    spectrum_axes.set_xlabel("time (s)")
    spectrum_axes.set_xlim(0, frames / rate)
    figure.colorbar(image, cax=colour_axes, label="level (dBFS)")
    figure.subplots_adjust(left=0.095, right=0.92, top=0.94, bottom=0.09, hspace=0.08)
    figure.savefig(out, dpi=80)
    plt.close(figure)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if not argv or len(argv) > 2 or argv[0] in ("-h", "--help"):
        print("usage: python3 -m sonavel.plot FILE.wav [OUT.png]", file=sys.stderr)
        return 0 if argv and argv[0] in ("-h", "--help") else 2
    path = argv[0]
    out = argv[1] if len(argv) == 2 else os.path.splitext(path)[0] + ".png"
    try:
        plot(path, out)
    except (OSError, ValueError, wave.Error, EOFError) as error:
        print("sonavel.plot: %s" % error, file=sys.stderr)
        return 1
    print(out, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
