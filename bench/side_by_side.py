#!/usr/bin/env python3
"""Sonavel's capture next to parec (and pw-record) on one sink monitor, in one run.

Runs inside a private sound server (bench/side_by_side.sh starts one). A tone plays into the
sink the whole time. Then:

- "together": sonavel-capture, parec (and pw-record on PipeWire) record the sink's monitor at
  the same time for N seconds: CPU seconds of each recorder process, and wake-ups per 10 ms
  block of every thread (voluntary and involuntary context switches from
  /proc/<pid>/task/*/status).
- "alone", in interleaved rounds: nothing but the tone, then each recorder alone (in an order
  that turns from round to round), N seconds
  each: the server's CPU seconds in each phase, so that what one recorder costs the server is
  its phase's CPU minus that of the tone alone.

CPU seconds are on-CPU time from the scheduler (/proc/<pid>/task/*/schedstat, nanoseconds;
utime+stime of /proc/<pid>/stat counts in 10 ms ticks, too coarse for parec over a few seconds).
"""
import argparse
import glob
import os
import signal
import statistics
import subprocess
import sys
import time

BLOCKS_PER_SECOND = 100  # 10 ms blocks


def threads(pid):
    """{tid: (name, on-CPU ns, voluntary, involuntary switches)} of a live process."""
    out = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(f"{task}/schedstat") as f:
                cpu = int(f.read().split()[0])
            name = ""
            vol = invol = 0
            with open(f"{task}/status") as f:
                for line in f:
                    if line.startswith("Name:"):
                        name = line.split(None, 1)[1].strip()
                    elif line.startswith("voluntary_ctxt_switches:"):
                        vol = int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        invol = int(line.split()[1])
            out[int(os.path.basename(task))] = (name, cpu, vol, invol)
        except (OSError, ValueError, IndexError):
            pass  # the thread ended meanwhile
    return out


def ticks(pid):
    """utime + stime of /proc/<pid>/stat in seconds (all threads, ended ones included)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return 0.0


class Sample:
    def __init__(self, pids):
        self.time = time.monotonic()
        self.threads = {pid: threads(pid) for pid in pids}
        self.ticks = {pid: ticks(pid) for pid in pids}


def cpu_seconds(before, after, pids):
    total = 0
    for pid in pids:
        for tid, (_, cpu, _, _) in after.threads[pid].items():
            total += cpu - before.threads[pid].get(tid, (None, 0, 0, 0))[1]
    return total / 1e9


def tick_seconds(before, after, pids):
    return sum(after.ticks[p] - before.ticks[p] for p in pids)


def wakeups(before, after, pid, seconds):
    """[(thread name, wake-ups per 10 ms block, involuntary per block)], busiest first."""
    rows = []
    blocks = seconds * BLOCKS_PER_SECOND
    for tid, (name, _, vol, invol) in after.threads[pid].items():
        _, _, vol0, invol0 = before.threads[pid].get(tid, (name, 0, 0, 0))
        rows.append((name, (vol - vol0) / blocks, (invol - invol0) / blocks))
    rows.sort(key=lambda r: -(r[1] + r[2]))
    return rows


def server_pids():
    directory = os.environ.get("SONAVEL_SOUND_SERVER_DIR")
    if not directory:
        sys.exit("side_by_side.py: run me inside scripts/private-sound-server.sh")
    pids = []
    for name in ("pulseaudio", "pipewire", "pipewire-pulse", "wireplumber"):
        path = os.path.join(directory, "pids", name)
        if os.path.exists(path):
            with open(path) as f:
                pid = int(f.read().strip())
            # The pid file may name an `env` wrapper that exec'ed the server: same pid.
            pids.append(pid)
    return pids


def recorders(args, kind):
    rate = args.rate or 48000
    channels = args.channels or 2
    monitor = args.sink + ".monitor"
    seconds = str(args.warmup + args.seconds + 5)
    # Raw samples to standard output (/dev/null), as parec and pw-record write theirs: the same
    # work for every recorder, no file system.
    tool = [args.tool, "--backend", "pulse", "--quiet", "--seconds", seconds, "--out", "-",
            "--raw"]
    if args.rate:
        tool += ["--rate", str(args.rate)]
    if args.channels:
        tool += ["--channels", str(args.channels)]
    if args.sonavel_latency_ms:
        tool += ["--latency-ms", str(args.sonavel_latency_ms)]
    if args.converter:
        tool += ["--converter", args.converter]
    parec = ["parec", f"--device={monitor}", f"--rate={rate}", f"--channels={channels}",
             "--format=s16le", "--raw"]
    if args.parec_latency_ms:
        parec.append(f"--latency-msec={args.parec_latency_ms}")
    out = {"sonavel": tool}
    for label, path in args.also:
        out[label] = [path] + tool[1:]  # another build of the tool, the same command line
    out["parec"] = parec
    if args.parec_at_sonavel_latency and args.sonavel_latency_ms:
        # What any client asking the server for that latency costs it: the fair peer for the
        # server's share, beside parec's default (which asks for none).
        label = f"parec@{args.sonavel_latency_ms}"
        out[label] = [a for a in parec if not a.startswith("--latency-msec=")] + [
            f"--latency-msec={args.sonavel_latency_ms}"]
    if kind == "pipewire" and args.pw_record:
        pw = ["pw-record", "--target", args.sink, "-P", "{ stream.capture.sink = true }",
              f"--rate={rate}", f"--channels={channels}", "--format=s16", "-"]
        if args.pw_latency:
            pw[1:1] = ["--latency", args.pw_latency]
        out["pw-record"] = pw
    return out


def start(command):
    # Output to /dev/null: a pipe's reader would add its own wake-ups to the figures.
    return subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def run_phase(args, servers, commands):
    """Starts the commands, measures N seconds after the warm-up. Returns per-recorder and
    server figures."""
    processes = {name: start(cmd) for name, cmd in commands.items()}
    try:
        time.sleep(args.warmup)
        for name, p in processes.items():
            if p.poll() is not None:
                sys.exit(f"side_by_side.py: {name} ended early: {' '.join(commands[name])}")
        pids = servers + [p.pid for p in processes.values()]
        before = Sample(pids)
        time.sleep(args.seconds)
        after = Sample(pids)
        seconds = after.time - before.time
        result = {"seconds": seconds,
                  "server": cpu_seconds(before, after, servers),
                  "server_ticks": tick_seconds(before, after, servers)}
        for name, p in processes.items():
            result[name] = {"cpu": cpu_seconds(before, after, [p.pid]),
                            "ticks": tick_seconds(before, after, [p.pid]),
                            "wakeups": wakeups(before, after, p.pid, seconds)}
        return result
    finally:
        for p in processes.values():
            stop(p)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tool", default="build/tools/sonavel-capture/sonavel-capture")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--warmup", type=float, default=2)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--rate", type=int, default=0, help="0: the device's own")
    parser.add_argument("--channels", type=int, default=0, help="0: the device's own")
    parser.add_argument("--sonavel-latency-ms", type=int, default=0, help="0: the default")
    parser.add_argument("--converter", default="", help="sonavel-capture --converter (sinc, soxr)")
    parser.add_argument("--parec-latency-ms", type=int, default=10, help="0: parec's default")
    parser.add_argument("--pw-latency", default=None,
                        help="pw-record --latency (default: parec's, or pw-record's own)")
    parser.add_argument("--no-pw-record", dest="pw_record", action="store_false")
    parser.add_argument("--parec-at-sonavel-latency", action="store_true",
                        help="also parec with --latency-msec of --sonavel-latency-ms")
    parser.add_argument("--sink", default="sonavel_sink_a")
    parser.add_argument("--also", action="append", default=[], metavar="LABEL=PATH",
                        help="another build of the tool, measured beside the first (repeatable)")
    args = parser.parse_args()
    args.also = [tuple(item.split("=", 1)) for item in args.also]
    if any(len(item) != 2 or not item[0] for item in args.also):
        parser.error("--also takes LABEL=PATH")
    if args.pw_latency is None:
        args.pw_latency = f"{args.parec_latency_ms}ms" if args.parec_latency_ms else ""

    kind = os.environ.get("SONAVEL_PRIVATE_SOUND_SERVER", "?")
    servers = server_pids()
    commands = recorders(args, kind)
    tone = subprocess.Popen(
        "sox -q -n -r 48000 -c 2 -b 16 -e signed-integer -t raw - synth 36000 sine 440 sine 660 "
        f"vol 0.5 | pacat --raw --device={args.sink} --rate=48000 --channels=2 --format=s16le",
        shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        time.sleep(1)
        fmt = f"{args.rate or 'device'} Hz, {args.channels or 'device'} ch"
        print(f"# {kind}: {fmt}; sonavel latency {args.sonavel_latency_ms or 'default'} ms, "
              f"converter {args.converter or 'default'}, "
              f"parec latency {args.parec_latency_ms or 'default'} ms; "
              f"{args.seconds:g} s per phase, {args.rounds} rounds; load {os.getloadavg()[0]:.1f}")
        for label, cmd in commands.items():
            print(f"#   {label}: {' '.join(cmd)}")

        together = run_phase(args, servers, commands)
        print(f"\n## Together ({together['seconds']:.1f} s)")
        print(f"{'recorder':<10} {'CPU s':>8} {'% core':>7} {'ticks s':>8}")
        for name in commands:
            r = together[name]
            print(f"{name:<10} {r['cpu']:8.3f} {100 * r['cpu'] / together['seconds']:6.2f}% "
                  f"{r['ticks']:8.2f}")
        print(f"{'server':<10} {together['server']:8.3f} "
              f"{100 * together['server'] / together['seconds']:6.2f}%")
        for name in commands:
            rows = together[name]["wakeups"]
            total = sum(r[1] + r[2] for r in rows)
            print(f"\nwake-ups per 10 ms block, {name}: {total:.2f} in all")
            for thread, vol, invol in rows:
                if vol + invol >= 0.01:
                    print(f"  {thread:<24} {vol:6.2f} voluntary {invol:6.2f} involuntary")

        phases = ["tone"] + list(commands)
        alone = {p: [] for p in phases}
        clients = {p: [] for p in phases}
        recorders_only = phases[1:]
        for round_index in range(args.rounds):
            # The tone first, then the recorders in an order that turns each round, so that
            # whatever a phase's position costs (the server adapting to the first stream after
            # the tone alone) is not always charged to the same recorder.
            turn = round_index % len(recorders_only)
            for phase in ["tone"] + recorders_only[turn:] + recorders_only[:turn]:
                picked = {} if phase == "tone" else {phase: commands[phase]}
                r = run_phase(args, servers, picked)
                alone[phase].append(r["server"] / r["seconds"] * args.seconds)
                if phase != "tone":
                    clients[phase].append(r[phase]["cpu"] / r["seconds"] * args.seconds)
        base = statistics.median(alone["tone"])
        print(f"\n## Alone, medians of {args.rounds} rounds, CPU s per {args.seconds:g} s")
        print(f"server with the tone alone: {base:.3f}")
        print(f"{'recorder':<10} {'client':>8} {'server+':>8} {'together':>9} {'ratio':>7}")
        totals = {}
        for name in commands:
            client = statistics.median(clients[name])
            server = statistics.median(alone[name]) - base
            totals[name] = client + server
        for name in commands:
            ratio = totals[name] / totals["parec"] if totals["parec"] > 0 else float("nan")
            print(f"{name:<10} {statistics.median(clients[name]):8.3f} "
                  f"{statistics.median(alone[name]) - base:8.3f} {totals[name]:9.3f} "
                  f"{ratio:7.2f}")
        print("(server+: the server's CPU in the recorder's phase minus the tone's alone; "
              "ratio: client + server+ against parec's)")
        # The spread over the rounds says how far a median can be trusted.
        print(f"ranges over the rounds: tone alone {min(alone['tone']):.3f}-{max(alone['tone']):.3f}")
        for name in commands:
            print(f"  {name:<10} client {min(clients[name]):.3f}-{max(clients[name]):.3f}, "
                  f"server in its phase {min(alone[name]):.3f}-{max(alone[name]):.3f}")
    finally:
        os.killpg(tone.pid, signal.SIGTERM)
        tone.wait()


if __name__ == "__main__":
    main()
