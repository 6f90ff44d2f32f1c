"""python3 -m sonavel: list the output devices, or capture one into a WAV file.

    python3 -m sonavel --list
    python3 -m sonavel [--device D] [--rate HZ] [--channels N] [--seconds S] [--out FILE.wav]
"""

import argparse
import sys
import wave

import sonavel


def _parser():
    parser = argparse.ArgumentParser(
        prog="python3 -m sonavel",
        description="Capture what an output device plays (loopback) into a 16-bit PCM WAV file.")
    parser.add_argument("--list", action="store_true", help="list the output devices and exit")
    parser.add_argument("--device", default=None,
                        help="index, id or a unique part of the name (default: device 0)")
    parser.add_argument("--rate", type=int, default=0,
                        help="sample rate in Hz, 1000..384000 (default: the device's)")
    parser.add_argument("--channels", type=int, default=0, choices=[0, 1, 2],
                        help="1 or 2 (default: the device's)")
    parser.add_argument("--seconds", type=float, default=5.0,
                        help="how long to record (default: 5)")
    parser.add_argument("--out", default="capture.wav",
                        help="WAV file to write, - for standard output (default: capture.wav)")
    return parser


def _device_argument(text):
    return int(text) if text is not None and text.lstrip("-").isdigit() else text


def main(argv=None):
    options = _parser().parse_args(argv)
    try:
        if options.list:
            for device in sonavel.devices():
                print("%3d  %s  %s" % (device.index, device.name, device.id))
            return 0
        if not options.seconds > 0:
            raise ValueError("--seconds must be more than 0")
        audio, rate = sonavel.record_with_rate(options.seconds,
                                               device=_device_argument(options.device),
                                               rate=options.rate, channels=options.channels)
        if audio.shape[0] == 0:
            raise ValueError("nothing arrived: nothing played on the device")
        _write_wav(options.out, audio, rate)
    except (sonavel.SonavelError, ValueError, OSError) as error:
        print("sonavel: %s" % error, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("sonavel: interrupted; nothing written", file=sys.stderr)
        return 130
    print("%d frames, %d channel(s), %d Hz, %.2f s into %s" % (
        audio.shape[0], audio.shape[1], rate, audio.shape[0] / rate, options.out),
        file=sys.stderr)
    return 0


def _write_wav(path, audio, rate):
    stream = sys.stdout.buffer if path == "-" else open(path, "wb")
    try:
        with wave.open(stream, "wb") as out:
            out.setnchannels(audio.shape[1])
            out.setsampwidth(2)
            out.setframerate(rate)
            out.setnframes(audio.shape[0])  # known up front: no header rewrite, so pipes work
            out.writeframes(audio.astype("<i2").tobytes())
    finally:
        if stream is not sys.stdout.buffer:
            stream.close()


if __name__ == "__main__":
    sys.exit(main())
