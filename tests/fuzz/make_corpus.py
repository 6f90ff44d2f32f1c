#!/usr/bin/env python3
"""Writes the facade fuzzer's seed corpus (tests/fuzz/corpus/) from readable call sequences.

The encoding is the fuzzer's own (facade_fuzzer.cpp): a byte that chooses whether a tone
plays (and its pitch), then operations of [object, opcode, arguments...]. Rerun after changing
the encoding:  python3 tests/fuzz/make_corpus.py
"""
import os

# Opcodes of Session::Step.
INIT, UNINIT, DEVICE_NUM, DEVICE_NAME, SET_DEVICE, SET_RATE, SET_CHANNELS, GETS = range(8)
REGISTER, REGISTER_EMPTY, START, STOP, ASSIGN, TEMP_COPY, ASSIGN_TEMP, SLEEP = range(8, 16)
FAULT, CLEAR_FAULTS, DEVICES, SOUND, CONCURRENT, FRESH, OPEN_CAPTURE, STATUS, OPTIONS = range(16, 25)
# Callback actions (CallbackAction).
(READ, RETURN, SPIN, OWN_INIT, OWN_QUERY, OWN_FORMAT, OWN_UNINIT, SELF_QUERY, SELF_STOP,
 SELF_START, SELF_FORMAT, SELF_DEVICE, SELF_UNINIT, SELF_INIT, SELF_REGISTER, SELF_STATUS,
 SELF_REPLACE) = range(17)
# Indexes into the fuzzer's tables.
RATE = {0: 0, 999: 2, 16000: 6, 44100: 9, 48000: 10, 384001: 14, "max": 15}
CHANNELS = {0: 0, 1: 1, 2: 2, -1: 3, 3: 4}
DEVICE = {0: 0, 1: 1, 2: 2, -1: 4, 0xFFFF: 6, 0x10000: 7}
FAULT_OP = {"Initialize": 12, "GetMixFormat": 17, "Start": 19, "GetBuffer": 26,
            "ReleaseBuffer": 27, "GetNextPacketSize": 28, "Activate": 6}
RESULT = {"E_FAIL": 0, "E_OUTOFMEMORY": 1, "DEVICE_INVALIDATED": 5}


def op(obj, code, *args):
    return [obj, code, *args]


def callback(*steps, every=1):
    """REGISTER's arguments: a program of (action, argument) steps run on every Nth block."""
    out = [len(steps) - 1]
    for action, argument in steps:
        out += [action, argument]
    return out + [every - 1]


def capture(obj=0, rate=0, channels=0, program=None, sleeps=3):
    seq = op(obj, INIT) + op(obj, SET_RATE, RATE[rate]) + op(obj, SET_CHANNELS, CHANNELS[channels])
    seq += op(obj, REGISTER, *(program or callback((READ, 7))))
    seq += op(obj, SET_DEVICE, DEVICE[0]) + op(obj, START)
    for _ in range(sleeps):
        seq += op(obj, SLEEP, 11)
    return seq + op(obj, STOP)


TONE = [1, 0x40]
SEEDS = {
    "capture_as_delivered": TONE + capture() + op(0, UNINIT),
    "capture_16k_mono": TONE + capture(rate=16000, channels=1,
                                       program=callback((OWN_INIT, 0), (OWN_QUERY, 1), every=3)),
    "capture_44k_stereo_callback_spins": TONE + capture(
        rate=44100, channels=2, program=callback((SPIN, 200), (RETURN, 3), every=2)),
    "copies_share_one_capture": TONE + op(0, INIT) + op(1, ASSIGN, 0) + op(1, SET_DEVICE, 0)
    + op(1, REGISTER, *callback((READ, 1))) + op(2, ASSIGN_TEMP, 1) + op(2, START)
    + op(0, SLEEP, 11) + op(0, UNINIT) + op(1, TEMP_COPY, 3) + op(2, SLEEP, 11) + op(2, STOP),
    "arguments_out_of_range": TONE + op(0, INIT) + op(0, SET_RATE, RATE[999])
    + op(0, SET_RATE, RATE[384001]) + op(0, SET_RATE, RATE["max"]) + op(0, SET_CHANNELS, 3)
    + op(0, SET_CHANNELS, CHANNELS[3]) + op(0, DEVICE_NAME, DEVICE[-1]) + op(0, DEVICE_NAME, 7)
    + op(0, DEVICE_NAME, 10, 0xFF, 0xFF, 0xFF, 0x7F) + op(0, SET_DEVICE, DEVICE[0x10000])
    + op(0, SET_DEVICE, 0) + op(0, GETS) + op(0, START) + op(0, SLEEP, 5) + op(0, STOP),
    "calls_before_init": op(0, START) + op(0, STOP) + op(0, SET_DEVICE, 0) + op(0, GETS)
    + op(0, REGISTER_EMPTY, 0) + op(0, DEVICE_NUM) + op(0, UNINIT) + op(0, UNINIT),
    "capture_fails_then_recovers": TONE
    + op(0, FAULT, FAULT_OP["GetBuffer"], RESULT["DEVICE_INVALIDATED"], 1, 0, 1)
    + capture(sleeps=2) + op(0, CLEAR_FAULTS) + capture(sleeps=2),
    "init_faults": TONE + op(0, FAULT, FAULT_OP["Activate"], RESULT["E_OUTOFMEMORY"], 1, 1, 1)
    + op(0, INIT) + op(0, SET_DEVICE, 0) + op(0, FAULT, FAULT_OP["Initialize"], 0, 0, 1)
    + op(1, INIT) + op(1, SET_DEVICE, 0) + op(1, START) + op(1, SLEEP, 5) + op(1, STOP),
    "device_unplugged_mid_capture": TONE + op(0, INIT) + op(0, SET_DEVICE, 0) + op(0, START)
    + op(0, SLEEP, 11) + op(0, DEVICES, 0) + op(0, SLEEP, 11) + op(0, STOP) + op(0, DEVICES, 1)
    + op(0, INIT) + op(0, SET_DEVICE, 0) + op(0, START) + op(0, SLEEP, 11) + op(0, STOP),
    "extra_endpoint_short_period": TONE
    + op(0, DEVICES, 4, 1, 2, 1, 1, 0, 0, 0) + op(0, INIT) + op(0, DEVICE_NUM)
    + op(0, SET_RATE, RATE[48000]) + op(0, SET_DEVICE, DEVICE[2]) + op(0, START)
    + op(0, SLEEP, 11) + op(0, SLEEP, 11) + op(0, STOP),
    "stalled_then_resumed": TONE + op(0, INIT) + op(0, SET_DEVICE, 0) + op(0, START)
    + op(0, DEVICES, 6, 0) + op(0, SLEEP, 11) + op(0, DEVICES, 6, 1) + op(0, SLEEP, 11)
    + op(0, STOP),
    "two_captures_at_once": TONE + capture(0, sleeps=0)[:-2] + capture(1, rate=16000, sleeps=1)
    + op(0, STOP) + op(2, FRESH, 0),
    # OPEN_CAPTURE: rate, channels, callback program, device, mode (bit 0: options follow,
    # bit 1: follow the default device).
    "open_captures_of_both_devices": TONE + op(0, OPEN_CAPTURE, RATE[16000], CHANNELS[2],
                                               *callback((OWN_INIT, 0), (OWN_FORMAT, 3)), 0, 0)
    + op(1, OPEN_CAPTURE, RATE[0], CHANNELS[1], *callback((READ, 9)), 1, 0) + op(0, SOUND, 2)
    + op(0, SLEEP, 11) + op(1, STOP) + op(0, STOP),
    # Options: size, converter, newer field set?, continuous time line, timestamps.
    "default_device_with_time_line_and_timestamps": TONE
    + op(0, OPEN_CAPTURE, RATE[44100], CHANNELS[2], *callback((SELF_STATUS, 0)), 0, 3,
         0, 0, 1, 1, 1)
    + op(0, SLEEP, 11) + op(0, DEVICES, 5, 1) + op(0, SLEEP, 11) + op(0, SOUND, 0)
    + op(0, SLEEP, 11) + op(0, STATUS, 0) + op(0, DEVICES, 0) + op(0, SLEEP, 11) + op(0, STOP)
    + op(0, STATUS, 2),
    # OPTIONS: size, converter, newer field set?, time line, timestamps. STATUS: clock size.
    "options_status_and_counters": TONE + op(0, INIT) + op(0, OPTIONS, 0, 1, 0, 1, 1)
    + op(0, OPTIONS, 4, 0, 0, 3, 0, 0) + op(0, OPTIONS, 1, 0, 1, 0, 0) + op(0, SET_RATE, RATE[16000])
    + op(0, REGISTER, *callback((READ, 2))) + op(0, SET_DEVICE, 0) + op(0, START)
    + op(0, SLEEP, 11) + op(0, STATUS, 0) + op(0, DEVICES, 0) + op(0, SLEEP, 11)
    + op(0, STATUS, 3) + op(0, STOP) + op(0, STATUS, 4),
    # Only with SONAVEL_FUZZ_AVOID_KNOWN_CRASHES off do these reach the paths they aim at.
    "callback_calls_its_own_object": TONE + capture(program=callback(
        (SELF_QUERY, 0), (SELF_STOP, 0), (SELF_UNINIT, 0), every=4)),
    "callback_replaces_itself": TONE + capture(program=callback(
        (SELF_STATUS, 0), (SELF_REPLACE, 0), every=3)) + op(0, REGISTER_EMPTY, 0),
    "second_host_thread": TONE + op(0, INIT) + op(0, SET_DEVICE, 0) + op(0, CONCURRENT, 0, 7)
    + op(0, START) + op(0, SLEEP, 5) + op(0, REGISTER_EMPTY, 1) + op(0, STOP),
}

if __name__ == "__main__":
    directory = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(directory, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(directory, name), "wb") as seed:
            seed.write(bytes(b & 0xFF for b in data))
