#!/usr/bin/env python3
"""Chaos runs of the streaming programs against the simulated module.

Each schedule is made from its seed alone: the program (adc_record, repeater, edge_detect,
m610-wav-player, sine_out or M24_Clock), the module's configuration with its injected faults
(stream faults, failing operations, engine_stall_us), and a timeline of what happens to the
process once it is ready for keys: keys typed on its terminal, host pauses (SIGSTOP, then
SIGCONT), SIGKILL, another signal that ends it, signals it survives (a resized window,
SIGTSTP, a lone SIGCONT, SIGURG, SIGCHLD) followed by its ending key, and a full or
size-limited disk. Some adc_record schedules hold a recording up with a host pause, let a
failure stop it (a full disk or a size limit hit by the backlog, or the module's statistics
unreadable at the stop) and record again. Some runs send the library's timeline to a FIFO
whose reader never reads.

Every program runs on a pseudo-terminal of its own (its controlling terminal), and after each
run the harness checks:
  - it ended within its time-out;
  - its exit status is one the program documents, and fits what it printed (a run ended by
    SIGKILL is exempt; a run ended by another signal must end by that signal);
  - the terminal settings are as they were before it started (SIGKILL exempt), and a program
    that survived a signal still took its ending key, typed without Enter;
  - adc_record, whose inputs 0 and 1 count (input 1 runs 20000 ahead of input 0): every
    file begins with its recording's first sample (input 0 counts 0 at each START_ADC), every
    frame holds the two inputs of one tick, every hole in a file was reported as lost
    samples, and every recording's samples are all accounted for: the samples in its file
    plus its printed "samples lost" count equal what the module acquired in it, and no
    printed count exceeds that. The acquired counts come from the library's timeline (see
    timeline_recordings), the last recording's also from the final report;
  - the DAC capture and the TTL log agree with the final report, the call trace has no torn
    line, and a capture that lacks frames was told on standard error;
  - after a normal end the converters are stopped (and edge_detect's outputs low and off),
    unless an injected fault kept the program from it;
  - no temporary file of the state or the report and no lock is left (a signal that ends the
    process while it writes its report may leave that one file), and the module opens again
    (desc_dump on the same state directory, and the slot's lock is free).

A violation prints the seed, the schedule and the one command that replays it.

  chaos.py --bin DIR --seed N [--keep]          one schedule, with its details
  chaos.py --bin DIR --first N --count K -j 2   K schedules from seed N, figures at the end
  chaos.py --bin DIR --fixed -j 2               the test suite's schedules (FIXED_SEEDS)

Every program runs in a fixed environment: the simulated library's and the test shim's
variables (M24SIM_*, E2E_*) and the locale of the shell that starts chaos.py do not reach it;
it gets its own, and LC_ALL=C.UTF-8.

Full disks are small tmpfs mounts in a private mount namespace (root only); where that is not
possible the same schedules use a file-size limit instead, and the figures say so.
"""
import argparse
import concurrent.futures
import ctypes
import fcntl
import json
import os
import random
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import wave
from array import array

PROGRAMS = ["adc_record", "repeater", "edge_detect", "m610-wav-player", "sine_out", "M24_Clock"]
PROGRAM_WEIGHTS = [4, 2, 2, 2, 2, 2]

# The text each program prints once it reads keys; the timeline starts there.
READY = {
    "adc_record": b"[Esc] - exit",
    "repeater": b"Press any key to exit...",
    "edge_detect": b"Press any key to exit...",
    "m610-wav-player": b"Press [Esc] to abort playing.",
    "sine_out": b"Press any key to stop.",
    "M24_Clock": b"'ESCAPE'",
}

# Library operations each program calls, for injected failures.
OPERATIONS = {
    "adc_record": ["OpenModule", "GetModuleHandle", "GetModuleName", "GET_MODULE_DESCRIPTION", "STOP_ADC",
                   "SET_ADC_PARS", "START_ADC", "ReadModuleMemory", "WriteModuleMemory", "ReleaseInstance"],
    "repeater": ["OpenModule", "GetModuleName", "GET_MODULE_DESCRIPTION", "STOP_ADC", "STOP_DAC", "SET_ADC_PARS",
                 "WriteModuleMemory", "GetModuleHandle", "START_DAC", "START_ADC", "ReadModuleMemory",
                 "ReleaseInstance"],
    "edge_detect": ["OpenModule", "GetModuleName", "GET_MODULE_DESCRIPTION", "STOP_ADC", "SET_ADC_PARS",
                    "GetModuleHandle", "START_ADC", "TTL_OUT", "ENABLE_TTL_OUT", "ReadModuleMemory",
                    "ReleaseInstance"],
    "m610-wav-player": ["OpenModule", "CloseModule", "GET_MODULE_DESCRIPTION", "ReadModuleMemory",
                        "WriteModuleMemory", "STOP_DAC", "START_DAC", "GetModuleHandle", "ReleaseInstance"],
    "sine_out": ["OpenModule", "GetModuleHandle", "GetModuleName", "GET_MODULE_DESCRIPTION", "STOP_DAC",
                 "START_DAC", "DAC_SAMPLES", "WriteModuleMemory", "ReadModuleMemory", "ReleaseInstance"],
    "M24_Clock": ["Qusbbase::OpenModule", "Qusbbase::GetModuleName", "Qusbbase::CloseModule", "OpenModule",
                  "GetModuleHandle", "GetModuleName", "GetUsbSpeed", "GET_MODULE_DESCRIPTION", "GET_ADC_PARS",
                  "SET_ADC_PARS", "START_ADC", "STOP_ADC", "ReadData", "ReleaseInstance"],
}

# Requests per second each program makes, per direction, and its read size in bytes.
READS_PER_S = {"adc_record": 1.0, "repeater": 312.5, "edge_detect": 781.25, "M24_Clock": 6.1}
WRITES_PER_S = {"repeater": 312.5, "m610-wav-player": 1.6, "sine_out": 0.0}
READ_SIZE = {"adc_record": 200000, "repeater": 640, "edge_detect": 256, "M24_Clock": 131072}

END_SIGNALS = ["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGPIPE", "SIGXCPU",
               "SIGVTALRM", "SIGPROF"]

# The schedules the test suite runs (ctest chaos_fixed_seeds, chaos.py --fixed). Picked so
# that every program, every stream fault, pauses, kills, each kind of full disk, recording
# again after a failure, a timeline nobody reads and signals that the programs survive are
# drawn at least twice, and every ending signal and every failing operation at least once
# (tests/chaos checks that they still are). 426 stops a recording on a size limit with the
# backlog of a host pause still in the module, which the next recording must not take.
FIXED_SEEDS = [48, 90, 112, 223, 311, 340, 410, 414, 426, 444, 525, 537, 616, 635, 663, 681, 687, 704, 753, 762,
               1007, 1058, 1073, 1128, 1168, 1180, 1197, 1256, 1282, 1317, 1321, 1534, 1555, 1648, 1718, 1731,
               1782, 1896, 1982, 1998, 2006, 2108, 2130, 2137, 2225, 2238, 2255, 2293, 2313, 2324, 2363, 2424,
               2425, 2605, 2606, 2626, 2787, 2804, 2860, 2861, 2910, 2955, 5374,
               # An ending signal together with a failing operation each.
               951, 7993, 8596, 9064, 9588, 23604, 27984, 33416, 33657, 39111]

COUNTER1_AHEAD = 20000  # input 1 counts this far ahead of input 0
ESC = "\x1b"
GRACE_S = 20.0          # time a program has to end after the last event of its timeline
READY_TIMEOUT_S = 20.0  # time to get ready for keys (or to end)


# ---------------------------------------------------------------------------------------
# Schedules


def make_schedule(seed):
    """The schedule of one seed: a plain dict, the same for the same seed everywhere."""
    rng = random.Random(seed)
    program = rng.choices(PROGRAMS, PROGRAM_WEIGHTS)[0]
    s = {"seed": seed, "program": program, "args": [], "model": "M610", "engine_stall_us": 0,
         "faults": [], "stream": {}, "disk": None, "events": [], "kinds": []}
    kinds = s["kinds"]
    if program == "M24_Clock" and rng.random() < 0.4:
        s["model"] = "M840"

    # What the user asks of the program, and when (seconds after it is ready).
    events = s["events"]
    end = 0.0
    if program == "adc_record":
        t = rng.uniform(0.05, 0.8)
        recordings = rng.choice([1, 1, 1, 1, 1, 2, 2, 3])
        for r in range(recordings):
            events.append([round(t, 3), "key", rng.choice("aA")])
            t += rng.uniform(0.2, 2.5)
            if r == recordings - 1 and rng.random() < 0.3:
                break  # Escape ends the last recording
            events.append([round(t, 3), "key", rng.choice("aAsS" if rng.random() < 0.2 else "aA")])
            t += rng.uniform(0.1, 0.8)
        end = t
        if rng.random() < 0.3:
            events.append([round(rng.uniform(0, end), 3), "key", rng.choice("xq1 \r")])
    elif program in ("repeater", "edge_detect"):
        end = rng.uniform(0.3, 3.0)
    elif program == "sine_out":
        if rng.random() < 0.15:
            s["args"] = ["-a0", "%.2f" % rng.uniform(-5, 5), "-a1", "%.2f" % rng.uniform(-5, 5), "-single"]
        else:
            s["args"] = ["-a0", "%.2f" % rng.uniform(0, 5), "-r1", "%.3f" % rng.uniform(0, 3.5),
                         "-phi", "%d" % rng.randint(-180, 180), "-f", "%.2f" % rng.uniform(40, 3100)]
        end = rng.uniform(0.2, 2.5)
    elif program == "m610-wav-player":
        s["wav"] = {"seconds": round(rng.uniform(0.3, 2.5), 2), "rate": rng.choice([44100, 48000, 50000, 22050]),
                    "channels": rng.choice([1, 2])}
        # The user waits for the end of the file or gives up with Escape.
        end = s["wav"]["seconds"] + 3.0 if rng.random() < 0.5 else rng.uniform(0.2, s["wav"]["seconds"] + 1)
    elif program == "M24_Clock":
        end = rng.uniform(0.3, 3.0)
        if rng.random() < 0.3:
            events.append([round(rng.uniform(0, end), 3), "key", rng.choice(["x", "\x1b[A", "\x1bOP", " "])])

    # Host pauses: the whole process is held, keys may arrive meanwhile.
    if rng.random() < 0.35:
        kinds.append("pause")
        for _ in range(rng.choice([1, 1, 2])):
            t0 = rng.uniform(0, end)
            d = rng.uniform(0.1, 1.6)
            if program == "adc_record" and rng.random() < 0.4:
                d = rng.uniform(1.5, 4.0)  # past what two pending reads and the FIFO can hold
            events.append([round(t0, 3), "stop", None])
            events.append([round(t0 + d, 3), "cont", None])
            end = max(end, t0 + d)
    fatal = rng.random()
    if fatal < 0.08:
        kinds.append("kill")
        events.append([round(rng.uniform(min(0.3, end), end + 0.3), 3), "signal", "SIGKILL"])
    elif fatal < 0.14:
        name = rng.choice(END_SIGNALS)
        kinds.append("signal:" + name)
        events.append([round(rng.uniform(min(0.3, end), end + 0.3), 3), "signal", name])

    # The last key: what ends the program.
    if program == "adc_record":
        events.append([round(end + rng.uniform(0.05, 0.5), 3), "key", ESC])
    elif program in ("repeater", "edge_detect", "sine_out"):
        events.append([round(end, 3), "key", rng.choice([ESC, "q", " ", "\r"])])
    else:
        events.append([round(end, 3), "key", ESC])

    # The module: its engine, its FIFOs, failing operations and stream faults. Request
    # numbers are drawn from those the program reaches within the schedule.
    if rng.random() < 0.35:
        s["engine_stall_us"] = rng.choice([1000, 1000, rng.randint(100, 5000)])
        kinds.append("engine_stall")
    if rng.random() < 0.15:
        s["engine_tick_us"] = rng.choice([100, 500, 2000, 5000])
        kinds.append("engine_tick")
    if rng.random() < 0.1:
        # Small FIFOs: overruns and underruns come sooner; now and then not a whole frame.
        s["adc_fifo_samples"] = rng.choice([rng.randint(1, 400) * 2, rng.randint(1, 32768) * 2, rng.randint(1, 65536)])
        s["dac_fifo_frames"] = rng.choice([32768, rng.randint(64, 32768)])
        kinds.append("fifo")
    if rng.random() < 0.1:
        s["trace_io"] = True
    if rng.random() < 0.04:
        # The interface object itself cannot be made.
        op = "Qusbbase::CreateQInstance" if program == "M24_Clock" and rng.random() < 0.5 else "CreateQInstance"
        s["top_faults"] = [{"op": op, "always": True}]
        kinds.append("op:" + op)
    elif rng.random() < 0.3:
        op = rng.choice(OPERATIONS[program])
        fault = {"op": op}
        mode = rng.random()
        if mode < 0.5:
            fault["at"] = rng.randint(1, 4)
        elif mode < 0.8:
            fault["from"] = rng.randint(1, 4)
        else:
            fault["always"] = True
        if op == "ReadModuleMemory" and rng.random() < 0.5:
            fault["address"] = 0x10C0
        if rng.random() < 0.3:
            fault["error"] = rng.choice([5, 21, 31, 87, 121, 995, 1167])
        if rng.random() < 0.2:
            fault["text"] = rng.choice(["100% broken %s %n %d", "\u0421\u0431\u043e\u0439", "x" * 300])
        s["faults"].append(fault)
        kinds.append("op:" + op)
    stream_keys = []
    if program in READS_PER_S:
        stream_keys += ["read_error_from", "read_error_at", "read_short", "read_stall_from",
                        "read_submit_error_from", "read_submit_error_at", "cancel_error_from"]
    if program in WRITES_PER_S:
        stream_keys += ["write_error_from", "write_error_at", "write_stall_from", "write_submit_error_from",
                        "write_submit_error_at", "dac_underruns"]
    stream_keys += ["unplug_after_ms"]
    for _ in range(rng.choice([0, 0, 1, 1, 1, 2])):
        key = rng.choice(stream_keys)
        if key in s["stream"]:
            continue
        per_s = READS_PER_S.get(program, 0) if key.startswith(("read", "cancel")) else WRITES_PER_S.get(program, 0)
        # Reads in flight from the start count too: adc_record 2, repeater and edge_detect 32.
        top = max(2, int(per_s * end * 1.2) + {"repeater": 32, "edge_detect": 32}.get(program, 1))
        if key == "unplug_after_ms":
            value = rng.randint(50, int(end * 1000) + 500) if rng.random() < 0.85 else rng.choice(
                [9200000000000, 9223372036854, 2 ** 62, 2 ** 63 - 1])
        elif key == "dac_underruns":
            value = rng.randint(1, 20000)
        elif key == "cancel_error_from":
            value = rng.randint(1, 2)
        else:
            value = rng.randint(1, top)
        s["stream"][key] = value
        code_key = {"read_error_from": "read_error", "read_error_at": "read_error", "write_error_from": "write_error",
                    "write_error_at": "write_error", "read_submit_error_from": "submit_error",
                    "read_submit_error_at": "submit_error", "write_submit_error_from": "submit_error",
                    "write_submit_error_at": "submit_error", "cancel_error_from": "cancel_error"}.get(key)
        if code_key and rng.random() < 0.4:
            s["stream"][code_key] = rng.choice([5, 31, 121, 995, 1167])
        if key == "read_short":
            size = READ_SIZE.get(program, 640)
            s["stream"]["read_short_bytes"] = rng.choice([0, 1, 2, 3, rng.randint(0, size)])
        kinds.append("stream:" + key)

    # A full disk or a limit on file sizes (recordings, DAC capture).
    if program in ("adc_record", "repeater", "m610-wav-player", "sine_out") and rng.random() < 0.2:
        kind = rng.choice(["full", "fsize", "fsize-signal"])
        if program == "adc_record":
            size = rng.randint(100000, 1200000)
        else:
            size = rng.randint(60000, 400000)
        s["disk"] = {"kind": kind, "bytes": size}
        kinds.append("disk:" + kind)

    # Drawn last, so that every seed's draws above stay what they were.
    extra = rng.random()
    if program == "adc_record" and extra < 0.15:
        record_again_after_failure(s, rng)
    elif 0.15 <= extra < 0.22:
        # The timeline goes to a FIFO whose reader never reads.
        s["timeline_fifo"] = True
        kinds.append("timeline-fifo")
    elif 0.22 <= extra < 0.36:
        nudge_with_signals(s, rng, end)
    if not kinds:
        kinds.append("none")
    events.sort(key=lambda e: e[0])
    # A lone Escape needs a quiet moment behind it before the next key.
    for i in range(1, len(events)):
        if events[i - 1][1] == "key" and events[i - 1][2] == ESC and events[i][1] == "key":
            events[i][0] = max(events[i][0], round(events[i - 1][0] + 0.15, 3))
    events.sort(key=lambda e: e[0])
    return s


# Signals a user's session sends to a program that go on without ending it: a resized window,
# a stop and continue from the shell (SIGTSTP is not acted on in a process group without a
# shell, so it stays a signal that is handled and returns), a lone continue, urgent data and
# a child's end. Each is followed by SIGCONT where it stops.
NUDGES = ["SIGWINCH", "SIGCONT", "SIGTSTP", "SIGURG", "SIGCHLD"]


def record_again_after_failure(s, rng):
    """adc_record: a recording held up by a host pause, stopped by a failure after it (a full
    disk or a size limit hit by the backlog, or the module's statistics unreadable at the
    stop), then recordings again: A starts, the pause, then A, A, A and Escape. Whether the
    failure or the first A ends recording 1, later recordings go to new files."""
    kinds = s["kinds"]
    keep = [k for k in kinds if k in ("engine_stall", "engine_tick", "fifo")]
    kinds[:] = keep + ["again", "pause"]
    s["stream"] = {}
    s["faults"] = []
    s.pop("top_faults", None)
    s["disk"] = None
    failure = rng.choice(["full", "fsize", "stats"])
    if failure == "stats":
        s["faults"].append({"op": "ReadModuleMemory", "address": 0x10C0,
                            rng.choice(["at", "at", "from"]): 2})
        kinds.append("op:ReadModuleMemory")
    else:
        # Hit by the backlog of the pause (two reads of 200000 bytes and the FIFO): at the first
        # block after it, while the FIFO still holds samples, or at a later one.
        s["disk"] = {"kind": failure, "bytes": rng.randint(100000, 650000)}
        kinds.append("disk:" + failure)
    t = rng.uniform(0.05, 0.5)
    events = [[round(t, 3), "key", rng.choice("aA")]]
    t += rng.uniform(0.1, 0.6)
    d = rng.uniform(1.5, 4.0)
    events += [[round(t, 3), "stop", None], [round(t + d, 3), "cont", None]]
    t += d
    for _ in range(3):
        t += rng.uniform(0.2, 0.8)
        events.append([round(t, 3), "key", rng.choice("aA")])
    events.append([round(t + rng.uniform(0.2, 0.6), 3), "key", ESC])
    s["events"] = events


def nudge_with_signals(s, rng, end):
    """Signals that leave the program running, then its ending key without Enter: a terminal
    left in line mode by the signal would hold that key back."""
    s["kinds"].append("nudge")
    for _ in range(rng.choice([1, 2, 3])):
        t = round(rng.uniform(0, end), 3)
        name = rng.choice(NUDGES)
        s["events"].append([t, "nudge", name])
        if name == "SIGTSTP":
            s["events"].append([round(t + rng.uniform(0.05, 0.3), 3), "nudge", "SIGCONT"])
        s["kinds"].append("nudge:" + name)
    # A carriage return would end a line in line mode too: the last key is one that does not.
    keys = [e for e in s["events"] if e[1] == "key"]
    if keys and keys[-1][2] == "\r":
        keys[-1][2] = rng.choice([ESC, "q", " "])
    # The ending key comes after the last signal.
    last = max(e[0] for e in s["events"] if e[1] == "nudge")
    if keys and keys[-1][0] <= last:
        keys[-1][0] = round(last + rng.uniform(0.2, 0.5), 3)


# ---------------------------------------------------------------------------------------
# Environment of one run


def program_environment(**variables):
    """The environment a program under test gets: this process's, less what would decide the
    run from outside it (the simulated library's M24SIM_* and the test fault shim's E2E_*
    variables, the locale, XDG_STATE_HOME), with a fixed UTF-8 locale and the given
    variables."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("M24SIM_", "E2E_", "LC_")) and k not in ("LANG", "LANGUAGE", "XDG_STATE_HOME")}
    env["LC_ALL"] = "C.UTF-8"
    env.update(variables)
    return env


def toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, str):
        return json.dumps(v)
    return str(v)


def module_config(s, run, clean=False):
    """The configuration text; clean: the same module without faults (for the reopen)."""
    program = s["program"]
    lines = ['library_version = "%s"' % ("3.4" if program == "M24_Clock" and not clean else "3.3")]
    if not clean:
        for key in ("engine_stall_us", "engine_tick_us", "adc_fifo_samples", "dac_fifo_frames", "trace_io"):
            if s.get(key):
                lines.append("%s = %s" % (key, toml_value(s[key])))
        for f in s.get("top_faults", []):
            lines.append("[[fault]]")
            lines += ["%s = %s" % (k, toml_value(v)) for k, v in f.items()]
    lines += ["[[module]]", "slot = 0", 'model = "%s"' % s["model"]]
    if not clean:
        if program in ("repeater", "m610-wav-player", "sine_out"):
            lines.append("capture_dac = %s" % json.dumps(run["capture"]))
        if program == "edge_detect":
            lines.append("ttl_log = %s" % json.dumps(run["ttl_log"]))
        if program == "adc_record":
            lines += ["[[module.input]]", "channel = 0", 'kind = "counter"', "start = 0",
                      "[[module.input]]", "channel = 1", 'kind = "counter"', "start = %d" % COUNTER1_AHEAD]
        if program == "edge_detect":
            lines += ["[[module.input]]", "channel = 0", 'kind = "square"', "frequency = 50"]
        for f in s["faults"]:
            lines.append("[[module.fault]]")
            lines += ["%s = %s" % (k, toml_value(v)) for k, v in f.items()]
        if s["stream"]:
            lines.append("[module.stream]")
            lines += ["%s = %s" % (k, toml_value(v)) for k, v in s["stream"].items()]
    return "\n".join(lines) + "\n"


def write_wav(path, wav):
    frames = int(wav["seconds"] * wav["rate"])
    with wave.open(path, "wb") as w:
        w.setnchannels(wav["channels"])
        w.setsampwidth(2)
        w.setframerate(wav["rate"])
        data = array("h", ((i * 37) % 20000 - 10000 for i in range(frames * wav["channels"])))
        w.writeframes(data.tobytes())


_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS = 0x00020000
MS_REC = 16384
MS_PRIVATE = 1 << 18
MNT_DETACH = 2
F_SETPIPE_SZ = 1031


def private_mounts():
    """Gives this process mounts of its own, so that its tmpfs disks vanish with it."""
    if os.geteuid() != 0:
        return "not root"
    if _libc.unshare(CLONE_NEWNS) != 0:
        return "unshare: " + os.strerror(ctypes.get_errno())
    if _libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        return "mount --make-rprivate: " + os.strerror(ctypes.get_errno())
    return None


def mount_tmpfs(path, size):
    opts = ("size=%d,mode=0755" % size).encode()
    if _libc.mount(b"tmpfs", path.encode(), b"tmpfs", 0, opts) != 0:
        raise OSError(ctypes.get_errno(), "mount tmpfs on " + path)


def umount(path):
    _libc.umount2(path.encode(), MNT_DETACH)


# ---------------------------------------------------------------------------------------
# Running one program on a pseudo-terminal


def termios_text(t):
    return "iflag=%#x oflag=%#x cflag=%#x lflag=%#x" % (t[0], t[1], t[2], t[3])


def run_on_pty(argv, env, cwd, stderr_path, events, ready_text, grace=GRACE_S):
    """Runs argv on a fresh pseudo-terminal, feeding the timeline once ready_text shows."""
    master, slave = os.openpty()
    result = {"ready": False, "timed_out": False, "sent": [], "line_mode_keys": []}
    try:
        before = termios.tcgetattr(slave)
        with open(stderr_path, "wb") as err:
            proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=err, cwd=cwd, env=env,
                                    close_fds=True)
        os.set_blocking(master, False)
        out = bytearray()
        start = time.monotonic()
        ready_at = None
        deadline = start + READY_TIMEOUT_S + grace
        i = 0
        stopped = False
        while proc.poll() is None:
            now = time.monotonic()
            if ready_at is None and (ready_text in out or now - start > READY_TIMEOUT_S):
                ready_at = now
                result["ready"] = ready_text in out
                last = events[-1][0] if events else 0.0
                deadline = now + last + grace
            while ready_at is not None and i < len(events) and ready_at + events[i][0] <= now:
                t, what, arg = events[i]
                i += 1
                try:
                    if what == "key":
                        if termios.tcgetattr(slave)[3] & termios.ICANON and not stopped:
                            result["line_mode_keys"].append([round(now - ready_at, 3), arg])
                        os.write(master, arg.encode())
                    elif what == "stop":
                        os.kill(proc.pid, signal.SIGSTOP)
                        stopped = True
                    elif what == "cont":
                        os.kill(proc.pid, signal.SIGCONT)
                        stopped = False
                    elif what in ("signal", "nudge"):
                        os.kill(proc.pid, getattr(signal, arg))
                    result["sent"].append([round(now - ready_at, 3), what, arg])
                except OSError:
                    pass
            if now > deadline:
                result["timed_out"] = True
                os.kill(proc.pid, signal.SIGKILL)
                if stopped:
                    os.kill(proc.pid, signal.SIGCONT)
                proc.wait()
                break
            r, _, _ = select.select([master], [], [], 0.01)
            if r:
                try:
                    out += os.read(master, 65536)
                except OSError:
                    pass
        proc.wait()
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        result["after"] = termios.tcgetattr(slave)
        result["before"] = before
        result["returncode"] = proc.returncode
        result["stdout"] = out.decode("utf-8", "replace").replace("\r\n", "\n").replace("\r", "\n")
        result["elapsed"] = time.monotonic() - start
    finally:
        os.close(master)
        os.close(slave)
    return result


# ---------------------------------------------------------------------------------------
# Checks


def read_text(path):
    with open(path, errors="replace") as f:
        return f.read()


def read_report(path):
    """The final report as a list of blocks (dicts), or None when there is none."""
    try:
        text = read_text(path)
    except OSError:
        return None
    blocks = []
    for line in text.splitlines():
        if "=" not in line:
            continue
        k, v = line.split("=", 1)
        if k == "module_open":
            blocks.append({})
        if not blocks:
            blocks.append({})
        try:
            blocks[-1][k] = int(v)
        except ValueError:
            blocks[-1][k] = v
    return blocks


def signal_name(code):
    try:
        return signal.Signals(-code).name
    except ValueError:
        return str(-code)


def check_key_at_a_time(res, v):
    """After a signal that the program survives, its terminal still hands over each key as it
    is typed: a key that found the terminal in line mode and a run that never ended on it
    mean the mode was lost."""
    nudges = [e for e in res["sent"] if e[1] == "nudge"]
    if not nudges or not res.get("timed_out"):
        return
    late = [k for k in res.get("line_mode_keys", []) if k[0] > nudges[0][0]]
    if late:
        v.append("the terminal was in line mode when %r was typed after %s; the program did not end on its key"
                 % (late[-1][1], ", ".join(e[2] for e in nudges)))


def check_exit_status(s, res, v):
    """Exit status as the program documents it, and as what it printed says."""
    program = s["program"]
    code = res["returncode"]
    out = res["stdout"]
    err = read_text(res["stderr_path"])
    sent_signals = [e[2] for e in res["sent"] if e[1] == "signal"]
    if "SIGKILL" in sent_signals or res.get("timed_out"):
        return  # killed by the harness: the time-out is the finding
    if code < 0:
        name = signal_name(code)
        if name in sent_signals:
            return
        if name == "SIGXFSZ" and s["disk"] and s["disk"]["kind"] == "fsize-signal":
            return
        v.append("ended by %s, which nobody sent" % name)
        return
    if program in ("adc_record", "sine_out"):
        if code != 0:
            v.append("exit status %d (the program always ends with 0)" % code)
        if program == "adc_record" and "Done." not in out and not any(
                m in out for m in ("Connection failed", "failed.", "mismatch", "Cannot ")):
            v.append("adc_record ended with status 0 but printed neither \"Done.\" nor a failure")
        return
    if program in ("repeater", "edge_detect"):
        expect = {0: [out, ["Done."]],
                  1: [err, ["version mismatch"]],
                  2: [err, ["Cannot create module interface."]],
                  3: [err, ["not found.", "GetModuleName() failed.", "GET_MODULE_DESCRIPTION() failed.",
                            "during initialization.", "Cannot set ADC parameters.", "Cannot set DAC parameters."]]}
    elif program == "m610-wav-player":
        expect = {0: [out + err, ["Done.", "Aborted.", "Error reading device state"]],
                  1: [err, ["version mismatch"]],
                  2: [err, ["does not exist", "Usage"]],
                  3: [err, ["Cannot find M24-610"]],
                  4: [err + out, ["Cannot get module handle", "Cannot stop DAC", "File loading error",
                                  "Cannot set DAC parameters", "Memory allocation error", "Cannot start DAC",
                                  "failed on device"]]}
    else:  # M24_Clock
        expect = {0: [out, ["\u0443\u0441\u043f\u0435\u0448\u043d\u043e"]],  # "successfully"
                  1: [out, ["--> Bad", "ADC Thread", "\u041d\u0435 \u043c\u043e\u0433\u0443", "\u041e\u0448\u0438\u0431\u043a\u0430"]]}
    if code not in expect:
        v.append("exit status %d is not one the program documents (%s)" % (code, sorted(expect)))
        return
    text, marks = expect[code]
    if not any(m in text for m in marks):
        v.append("exit status %d without any of its messages %s" % (code, marks))


def analyse_recording(data):
    """Frames, tick pairing and holes of one adc_record file with counting inputs."""
    info = {"bytes": len(data), "torn": len(data) % 4, "frames": len(data) // 4, "mispaired": 0,
            "first_mispaired": None, "hole_frames": 0, "holes": 0, "start": None}
    samples = array("h")
    samples.frombytes(data[: info["frames"] * 4])
    if sys.byteorder != "little":
        samples.byteswap()
    a = samples[0::2]
    b = samples[1::2]
    for j, (x, y) in enumerate(zip(a, b)):
        if (y - x) & 0xFFFF != COUNTER1_AHEAD:
            info["mispaired"] += 1
            if info["first_mispaired"] is None:
                info["first_mispaired"] = j
    if a:
        info["start"] = a[0] & 0xFFFF
        info["hole_frames"] = info["start"]
        prev = a[0]
        for j in range(1, len(a)):
            d = (a[j] - prev) & 0xFFFF
            if d != 1:
                info["holes"] += 1
                info["hole_frames"] += (d - 1) & 0xFFFF
            prev = a[j]
    return info


LOSS_RE = re.compile(r"samples lost: (\d+)")
# Messages that end a recording on a failure, and those of a start that failed (no recording).
ADC_ERRORS = ("Data stream interrupted", "File write error", "ReadFile() failed, stopping ADC",
              "Cannot read the overrun count", "Cannot stop ADC")
ADC_START_FAILURES = ("Cannot set ADC parameters", "Cannot create data file", "ReadFile() failed during start",
                      "Cannot start ADC")


def recording_messages(lines):
    """adc_record's acquisition messages ("ADC: ..." lines), grouped by recording."""
    # A recording's start message may be replaced before it is printed (by a failure that
    # follows at once); a loss or failure after the recording before it had ended then
    # belongs to the next one.
    per_rec = []
    ended = "stopped"  # how the last recording ended so far: "", "failed" or "stopped"
    for l in lines:
        if any(f in l for f in ADC_START_FAILURES):
            continue
        is_loss = LOSS_RE.search(l) is not None or "Cannot read the overrun count" in l
        is_failure = any(e in l for e in ADC_ERRORS) and not is_loss and "Cannot stop ADC" not in l
        if l == "ADC: ADC started":
            per_rec.append([])
            ended = ""
            continue
        if (is_failure and ended) or (is_loss and ended == "stopped"):
            per_rec.append([])  # its start message was never printed
            ended = ""
        if not per_rec:
            continue
        per_rec[-1].append(l)
        if is_failure:
            ended = "failed"
        elif l in ("ADC: ADC stopped", "ADC: Cannot stop ADC"):
            ended = "stopped"
    return per_rec


MODULE_PID_BASE = 4194304  # the timeline's track group of the module in slot N: this + N
ADC_RATE = 100000          # adc_record's samples per second (two inputs)


def read_timeline(path):
    """The timeline's events in the order they were written, or None. A process that was killed
    leaves the array without its closing bracket; "complete" tells whether it was closed."""
    try:
        text = read_text(path).rstrip()
    except OSError:
        return None
    if not text.startswith("["):
        return None
    complete = text.endswith("]")
    if not complete:
        text = text.rstrip(",") + "]"
    try:
        events = json.loads(text)
    except ValueError:
        return None
    return {"events": events, "complete": complete and any(e.get("name") == "recording stop" for e in events)}


def timeline_recordings(events, slot=0):
    """What the module acquired in each recording, from the timeline: one entry per
    successful START_ADC, in order, {"acquired": samples or None, "why": ...}.

    The module's counts restart at START_ADC, so a recording's samples are the ones that left
    its FIFO into reads while it was the current one, the frames it dropped (the last "ADC
    overrun" total before the next START_ADC) and what the FIFO still held when the next
    START_ADC emptied it (told by the tick taken just before that start) or when the run
    ended. The FIFO's fill is followed from its counter: a read takes what the FIFO holds at
    its submission, up to what it finally got, and the rest later; so a read in flight across
    a start took its first samples from the recording before. Where the events do not pin a
    figure down (a read without its end, a read across two starts, a fill at a start that
    does not fit), that recording's entry is None with the reason."""
    pid = MODULE_PID_BASE + slot
    starts, stops = [], []
    for e in events:
        if e.get("ph") == "X" and e.get("name") in ("START_ADC", "STOP_ADC") and e.get("pid") != pid:
            if str(e.get("args", {}).get("call", "")).endswith("= 1"):
                b = float(e["ts"])
                (starts if e["name"] == "START_ADC" else stops).append((b, b + float(e.get("dur", 0))))
    starts.sort()
    n = len(starts)
    if n == 0:
        return []
    # The program's calls in order: a start followed at once by the converter's stop was taken
    # back and began no recording (the module's counts restarted all the same).
    calls = sorted((float(e["ts"]), str(e.get("args", {}).get("call", ""))) for e in events
                   if e.get("ph") == "X" and e.get("pid") != pid)
    taken_back = set()
    for b, end in starts:
        later = [c for t, c in calls if t > b]
        if later and later[0].startswith("STOP_ADC("):
            taken_back.add(b)
    recs = [{"overruns": 0, "taken": 0, "residue": None, "why": None} for _ in range(n)]

    def epoch(ts):
        """The recording current at ts, -1 before the first start. A tick inside a start's
        call belongs to the recording before it (it tells what that one left)."""
        k = -1
        for i, (b, end) in enumerate(starts):
            if ts >= end:
                k = i
        return k

    def window(ts):
        for i, (b, end) in enumerate(starts):
            if b <= ts < end:
                return i
        return None

    def unknown(k, why):
        if 0 <= k < n and recs[k]["why"] is None:
            recs[k]["why"] = why

    mine = [e for e in events if e.get("pid") == pid]
    done = {e.get("id"): int(e["args"]["bytes"]) // 2 for e in mine if e.get("name") == "read" and e.get("ph") == "e"}
    fill = 0          # the FIFO's fill as followed
    in_window = {}    # start index -> the fill before its call, the counter values written during it
    reads = {}
    for e in mine:
        name, ph = e.get("name"), e.get("ph")
        ts = float(e.get("ts", 0))
        if name == "ADC FIFO" and ph == "C":
            w = window(ts)
            if w is not None:
                in_window.setdefault(w, {"before": fill, "values": []})["values"].append(int(e["args"]["samples"]))
            fill = int(e["args"]["samples"])
        elif name == "ADC overrun":
            k = epoch(ts)
            if k >= 0:
                recs[k]["overruns"] = int(e["args"]["total"])
        elif name == "read" and ph == "b":
            got = done.get(e.get("id"))
            take = min(fill, got) if got is not None else 0
            fill -= take
            reads[e.get("id")] = {"b": ts, "take": take, "done": got}
        elif name == "read" and ph == "e" and e.get("id") in reads:
            reads[e["id"]]["e"] = ts

    for r in reads.values():
        kb = epoch(r["b"])
        if r["done"] is None:
            for k in range(max(kb, 0), n):
                unknown(k, "a read without its end")
            continue
        ke = epoch(r["e"])
        if ke > kb + 1:
            for k in range(max(kb, 0), ke + 1):
                unknown(k, "a read across two starts")
            continue
        if kb == ke:
            if kb >= 0:
                recs[kb]["taken"] += r["done"]
            continue
        # In flight across the start of recording ke: what it took at its submission came
        # from the recording before, the rest from recording ke.
        if kb >= 0:
            recs[kb]["taken"] += r["take"]
        recs[ke]["taken"] += r["done"] - r["take"]

    # What each recording left in the FIFO when the next start emptied it. The start's tick
    # writes the fill when it changed since the counter's last value, then the emptied FIFO
    # (0) when that differs.
    for k in range(n - 1):
        w = in_window.get(k + 1)
        if w is None:
            recs[k]["residue"] = 0  # the fill was the counter's last value, and 0
        elif len(w["values"]) == 2 and w["values"][0] != 0 and w["values"][1] == 0:
            recs[k]["residue"] = w["values"][0]
        elif w["values"] == [0]:
            recs[k]["residue"] = w["before"]  # unchanged since (a 0 then would not be written)
        else:
            unknown(k, "the FIFO at the next start does not fit its counter")
    recs[n - 1]["residue"] = fill
    out = []
    for (b, end), r in zip(starts, recs):
        if b in taken_back:
            continue
        if r["why"] is not None:
            out.append({"acquired": None, "why": r["why"]})
        else:
            out.append({"acquired": r["overruns"] + r["taken"] + r["residue"], "why": None})
    return out


def recording_starts(calls):
    """Indexes of the converter starts that began a recording, in a list of call-trace lines.
    A start that the program takes back at once (a read that cannot be issued after it) is
    followed by the converter's stop; a recording's by the read of the module's statistics."""
    idx = [i for i, c in enumerate(calls) if not c.startswith(("ReadFile(", "WriteFile(", "CancelIo("))]
    out = []
    for k, i in enumerate(idx):
        if calls[i].startswith("START_ADC() = 1") and not (k + 1 < len(idx) and calls[idx[k + 1]].startswith("STOP_ADC(")):
            out.append(i)
    return out


def check_recordings(s, res, run, report, killed, v, stats):
    """adc_record's files against what the module acquired, recording by recording.

    Input 0 counts scans from 0 at every START_ADC, so each non-empty file must begin with a
    frame counting 0 (a file beginning elsewhere holds samples of an earlier recording), and
    must count up by one from frame to frame, or say what is missing. Each recording's
    printed loss must be exactly what its module acquired less what its file holds (figures
    from the timeline, the last recording's also from the final report), and no printed
    count may exceed what was acquired."""
    trace = run["trace_lines"]
    starts = recording_starts(trace)
    started = len(starts)
    lines = [l for l in res["stdout"].split("\n") if l.startswith("ADC: ")]
    # The acquisition messages of each recording, as printed.
    per_rec = recording_messages(lines)
    attributed = len(per_rec) == started or started <= 1
    if started == 1 and len(per_rec) != 1:
        per_rec = [[l for l in lines if l != "ADC: ADC started"]]
    # What the module acquired in each recording.
    acquired = [None] * started
    timeline = run.get("timeline_data")
    if timeline is not None and not killed and timeline["complete"]:
        figures = timeline_recordings(timeline["events"])
        if len(figures) == started:
            acquired = [f["acquired"] for f in figures]
        stats["not_derivable"] += sum(1 for f in figures if f["acquired"] is None)
    # The final report's count is of the last start, which may have been taken back.
    last_start = max([i for i, line in enumerate(trace) if line.startswith("START_ADC() = 1")], default=None)
    if (started and starts[-1] == last_start and not killed and report is not None
            and report.get("adc_running") == 0):
        final = report.get("adc_samples", 0)
        if acquired[-1] is not None and acquired[-1] != final:
            v.append("harness: the timeline gives %d samples for the last recording, the final report %d"
                     % (acquired[-1], final))
        acquired[-1] = final
    # No recording can hold more than the module makes in the whole run.
    ceiling = int(ADC_RATE * (res.get("elapsed") or 0) * 1.05) + 2 * COUNTER1_AHEAD
    files = sorted(f for f in os.listdir(run["cwd"]) if re.fullmatch(r"adc\d{3,}\.dat", f))
    expected = ["adc%03d.dat" % n for n in range(1, started + 1)]
    for f in files:
        if f not in expected:
            size = os.path.getsize(os.path.join(run["cwd"], f))
            if size != 0:
                v.append("%s holds %d bytes, but only %d recordings started" % (f, size, started))
    for n, name in enumerate(expected):
        path = os.path.join(run["cwd"], name)
        if not os.path.exists(path):
            if not killed:
                v.append("recording %d started but %s is missing" % (n + 1, name))
            continue
        with open(path, "rb") as fh:
            info = analyse_recording(fh.read())
        stats["frames"] += info["frames"]
        stats["files"] += 1
        if info["frames"] and info["start"] != 0:
            v.append("%s begins with frames counting %d, %d, ..., not with its recording's first sample (0)"
                     % (name, info["start"], (info["start"] + 1) & 0xFFFF))
            stats["stale_starts"] += 1
        msgs = per_rec[n] if attributed and n < len(per_rec) else None
        counts = [int(m.group(1)) for l in (msgs or lines) for m in [LOSS_RE.search(l)] if m]
        printed = sum(counts)
        told_unknown = msgs is not None and any("Cannot read the overrun count" in l for l in msgs)
        in_file = info["frames"] * 2
        a = acquired[n]
        for c in counts:
            limit = a if a is not None and msgs is not None else ceiling
            if c > limit:
                v.append("%s: a printed loss of %d samples exceeds the %d the module %s" % (
                    name, c, limit, "acquired in that recording" if a is not None and msgs is not None
                    else "can have acquired in the whole run"))
        if info["torn"] and not killed:
            v.append("%s: %d bytes, a torn frame at the end (%d stray bytes)" % (name, info["bytes"], info["torn"]))
        if info["mispaired"]:
            v.append("%s: %d of %d frames hold the inputs of different ticks (first at frame %d)"
                     % (name, info["mispaired"], info["frames"], info["first_mispaired"]))
            stats["mispaired_files"] += 1
        if info["hole_frames"]:
            stats["holes"] += info["holes"] + (1 if info["start"] else 0)
        if a is not None and in_file > a:
            v.append("%s holds %d samples, more than the %d its recording acquired" % (name, in_file, a))
        if msgs is None:
            stats["unattributed"] += 1
            continue
        if info["hole_frames"] and not told_unknown and printed < 2 * info["hole_frames"]:
            v.append("%s: %d samples missing inside the file, %d reported lost"
                     % (name, 2 * info["hole_frames"], printed))
        # Exact: the converter stopped (its stop is what the module's count ends at), the
        # program could read the module's count, and nothing ended the process.
        stop_ok = any(l.startswith("STOP_ADC() = 1") for l in trace[starts[n]:(starts[n + 1] if n + 1 < started else None)])
        if a is None or killed or told_unknown or not stop_ok:
            continue
        stats["exact"] += 1
        if printed:
            stats["lost_reported"] += 1
        if in_file + printed != a:
            v.append("%s: the module acquired %d samples, the file holds %d and %d were reported lost"
                     " (%d unaccounted for)" % (name, a, in_file, printed, a - in_file - printed))


def wav_header(data):
    if len(data) < 44 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        return None
    riff = struct.unpack_from("<I", data, 4)[0]
    pos = 12
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        if cid == b"data":
            return riff, size, pos + 8
        pos += 8 + size
    return None


def check_capture(s, res, run, report, killed, v, err):
    path = run["capture"]
    if not os.path.exists(path):
        return
    with open(path, "rb") as f:
        data = f.read()
    if not data:
        if report and report.get("dac_frames", 0) + report.get("dac_underruns", 0) > 0 and run["capture"] not in err:
            v.append("the DAC capture is empty although the DAC played, and nothing was said")
        return
    h = wav_header(data)
    if h is None:
        v.append("the DAC capture has no valid WAV header (%d bytes)" % len(data))
        return
    riff, size, start = h
    actual = len(data) - start
    if killed:
        if size > actual:
            v.append("the DAC capture's header claims %d data bytes, the file holds %d" % (size, actual))
        return
    if size != actual or riff != len(data) - 8:
        v.append("the DAC capture's header claims %d data bytes (RIFF %d), the file holds %d (RIFF %d)"
                 % (size, riff, actual, len(data) - 8))
    if report and report.get("dac_running") == 0:
        played = report.get("dac_frames", 0) + report.get("dac_underruns", 0)
        frames = actual // 4
        if frames < played and os.path.basename(path) not in err:
            v.append("the DAC capture holds %d frames of the %d played, and nothing was said" % (frames, played))
        elif frames > played and frames - played > 0:
            v.append("the DAC capture holds %d frames, more than the %d played" % (frames, played))


def check_ttl_log(run, report, killed, v):
    try:
        lines = read_text(run["ttl_log"]).splitlines()
    except OSError:
        return
    last_index = -1
    for l in lines:
        m = re.fullmatch(r"(\d+) ([0-9a-f]{4}) ([01])", l)
        if not m:
            if not killed:
                v.append("TTL log line %r is malformed" % l)
            return
        if int(m.group(1)) < last_index and int(m.group(1)) != 0:
            v.append("TTL log index goes back: %r" % l)
        last_index = int(m.group(1))
    if lines and report and not killed:
        word, enabled = int(lines[-1].split()[1], 16), int(lines[-1].split()[2])
        if word != report.get("ttl_out") or enabled != report.get("ttl_enabled"):
            v.append("TTL log ends with word %04x enabled %d, the report says %04x enabled %d"
                     % (word, enabled, report.get("ttl_out", -1), report.get("ttl_enabled", -1)))


def check_leftovers(run, killed, v):
    """Temporary files of the state and of the report. A process that a signal ended while it
    wrote its report may leave that report's temporary file; nothing else may stay."""
    for d in (run["state"], run["meta"]):
        for f in os.listdir(d):
            if ".tmp." not in f:
                continue
            if killed and d == run["meta"] and f.startswith(os.path.basename(run["report"]) + ".tmp."):
                run.setdefault("notes", []).append("report temporary file left by a killed process")
                continue
            v.append("temporary file left: %s" % os.path.join(d, f))


def check_lock_free(run, v):
    for f in os.listdir(run["state"]):
        if not f.endswith(".lock"):
            continue
        fd = os.open(os.path.join(run["state"], f), os.O_RDONLY | os.O_NOFOLLOW)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.flock(fd, fcntl.LOCK_UN)
        except OSError:
            v.append("lock %s is still held after the program ended" % f)
        finally:
            os.close(fd)


def check_reopen(s, run, bin_dir, v):
    if s["model"] != "M610":
        return
    cfg = os.path.join(run["meta"], "reopen.toml")
    with open(cfg, "w") as f:
        f.write(module_config(s, run, clean=True))
    env = program_environment(M24SIM_CONFIG=cfg, M24SIM_STATE_DIR=run["state"])
    try:
        p = subprocess.run([os.path.join(bin_dir, "desc_dump")], env=env, cwd=run["meta"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=30)
    except subprocess.TimeoutExpired:
        v.append("desc_dump on the same state directory did not end within 30 s")
        return
    if p.returncode != 0 or b"Connected to" not in p.stdout:
        v.append("the module does not open again: desc_dump says %r %r"
                 % (p.stdout.decode(errors="replace").strip()[-200:], p.stderr.decode(errors="replace").strip()))


def check_trace(run, killed, v):
    bad = [l for l in run["trace_lines"] if not re.fullmatch(r"[A-Za-z_:0-9]+\(.*\) = .+", l)]
    if bad and not killed:
        v.append("torn or malformed trace line: %r" % bad[0])


# ADC channels per frame of each program's channel list.
CHANNELS = {"adc_record": 2, "repeater": 1, "edge_detect": 1, "M24_Clock": 4}


def check_report(s, res, run, report, killed, v):
    if killed:
        return
    if report is None:
        # Without an interface object there is nothing to report.
        if any(re.match(r'CreateQInstance\("m(610|840)"\) = ok', l, re.I) for l in run["trace_lines"]):
            v.append("no final report was written")
        return
    r = report[-1] if report else {}
    if r.get("pending_requests", 0) != 0:
        v.append("%d data requests still pending when the module was released" % r["pending_requests"])
    channels = CHANNELS.get(s["program"], 1)
    if r.get("adc_overruns", 0) % channels:
        v.append("the module's overrun count %d is not a whole number of %d-channel frames"
                 % (r["adc_overruns"], channels))
    if s["program"] == "repeater":
        m = re.search(r"ADC: (\d+) samples, (\d+) overruns\nDAC: (\d+) samples, (\d+) underruns", res["stdout"])
        if m and r:
            printed = [int(x) for x in m.groups()]
            final = [r.get("adc_samples", 0), r.get("adc_overruns", 0), r.get("dac_frames", 0),
                     r.get("dac_underruns", 0)]
            if any(p > f for p, f in zip(printed, final)):
                v.append("printed statistics %s exceed the module's final counts %s" % (printed, final))


# What each program prints when it ends the way it means to (not on a failure).
NORMAL_END = {"adc_record": ["Done."], "repeater": ["Done."], "edge_detect": ["Done."],
              "m610-wav-player": ["Done.", "Aborted."], "sine_out": ["Done.", "User pressed ESC"],
              "M24_Clock": ["\u0443\u0441\u043f\u0435\u0448\u043d\u043e"]}


def check_final_state(s, res, report, killed, v):
    """After a normal end the module is left as the program documents: converters stopped,
    edge_detect's outputs low and disabled; unless a fault kept the program from it."""
    if killed or report is None or report.get("unplugged") == 1:
        return
    program = s["program"]
    if not any(m in res["stdout"] for m in NORMAL_END[program]):
        return
    failing = {f["op"] for f in s["faults"]}
    if program == "sine_out" and "-single" in s["args"]:
        return  # DC levels stay set; no converter ran
    if "STOP_ADC" not in failing and report.get("adc_running") != 0:
        v.append("the ADC still runs after the program ended normally")
    if "STOP_DAC" not in failing and report.get("dac_running") != 0:
        v.append("the DAC still runs after the program ended normally")
    if program == "edge_detect" and not failing & {"TTL_OUT", "ENABLE_TTL_OUT"}:
        if report.get("ttl_out") != 0 or report.get("ttl_enabled") != 0:
            v.append("TTL outputs left at %04x, enabled %s" % (report.get("ttl_out", 0), report.get("ttl_enabled")))


def run_schedule(s, bin_dir, base, mount_ok, keep=False):
    """Runs one schedule and returns its result: violations and figures."""
    top = tempfile.mkdtemp(prefix="chaos-%d-" % s["seed"], dir=base)
    run = {"top": top, "cwd": os.path.join(top, "cwd"), "meta": os.path.join(top, "meta"),
           "state": os.path.join(top, "state")}
    for d in (run["cwd"], run["meta"], run["state"]):
        os.mkdir(d)
    run["capture"] = os.path.join(run["cwd"], "dac.wav")
    run["ttl_log"] = os.path.join(run["meta"], "ttl.txt")
    run["report"] = os.path.join(run["meta"], "report.txt")
    run["trace"] = os.path.join(run["meta"], "trace.txt")
    run["timeline"] = os.path.join(run["meta"], "timeline.json")
    cfg = os.path.join(run["meta"], "sim.toml")
    with open(cfg, "w") as f:
        f.write(module_config(s, run))
    program = s["program"]
    args = list(s["args"])
    if program == "m610-wav-player":
        wav = os.path.join(run["meta"], "play.wav")
        write_wav(wav, s["wav"])
        args = [wav]
    disk = s["disk"]
    mounted = False
    cover_off = False
    wrap = ["setsid", "--ctty", "prlimit", "--core=0"]
    if disk:
        if disk["kind"] == "full" and mount_ok:
            mount_tmpfs(run["cwd"], disk["bytes"])
            mounted = True
        else:
            wrap.append("--fsize=%d" % disk["bytes"])
            # A coverage build's counters, cut short by the limit at exit, would spoil
            # the counts of later runs: they go to a scratch folder that no report reads.
            cover_off = True
    wrap.append("--")
    if not disk or disk["kind"] != "fsize-signal":
        # A size limit fails the write; the signal it would raise stays ignored.
        wrap += ["sh", "-c", 'trap "" XFSZ; exec "$0" "$@"'] if disk else []
    argv = wrap + [os.path.join(bin_dir, program)] + args
    env = program_environment(M24SIM_CONFIG=cfg, M24SIM_STATE_DIR=run["state"], M24SIM_REPORT=run["report"],
                              M24SIM_TRACE=run["trace"])
    if cover_off and os.environ.get("M24_COVERAGE_SCRATCH"):
        env.update(GCOV_PREFIX=os.path.join(os.environ["M24_COVERAGE_SCRATCH"], os.path.basename(top)),
                   GCOV_ERROR_FILE="/dev/null")
    timeline_reader = None
    if s.get("timeline_fifo"):
        # A reader that never reads, with a pipe buffer as small as it gets: the library's
        # writes fill it at once.
        run["timeline"] = os.path.join(run["meta"], "timeline.fifo")
        os.mkfifo(run["timeline"])
        timeline_reader = os.open(run["timeline"], os.O_RDONLY | os.O_NONBLOCK)
        try:
            fcntl.fcntl(timeline_reader, F_SETPIPE_SZ, 4096)
        except OSError:
            pass
        env["M24SIM_TIMELINE"] = run["timeline"]
    elif program == "adc_record" and not (disk and disk["kind"] == "fsize-signal"):
        # What the module acquired in each recording. Not under a size limit that raises
        # SIGXFSZ: a timeline grown past it would end the program that the limit is there for.
        env["M24SIM_TIMELINE"] = run["timeline"]
    v = []
    stats = {"frames": 0, "files": 0, "exact": 0, "holes": 0, "mispaired_files": 0, "unattributed": 0,
             "lost_reported": 0, "stale_starts": 0, "not_derivable": 0}
    res = {}
    try:
        res = run_on_pty(argv, env, run["cwd"], os.path.join(run["meta"], "stderr.txt"), s["events"], READY[program])
        res["stderr_path"] = os.path.join(run["meta"], "stderr.txt")
        err = read_text(res["stderr_path"])
        sent_signals = [e[2] for e in res["sent"] if e[1] == "signal"]
        killed = bool(sent_signals) or res["returncode"] < 0 or res["timed_out"]
        if res["timed_out"]:
            v.append("did not end within its time-out (last output: %r)" % res["stdout"][-200:])
        check_exit_status(s, res, v)
        check_key_at_a_time(res, v)
        if "SIGKILL" not in sent_signals and not res["timed_out"] and res["before"] != res["after"]:
            v.append("terminal settings not restored: before %s, after %s"
                     % (termios_text(res["before"]), termios_text(res["after"])))
        try:
            run["trace_lines"] = read_text(run["trace"]).splitlines()
        except OSError:
            run["trace_lines"] = []
        report_blocks = read_report(run["report"])
        check_report(s, res, run, report_blocks, killed, v)
        report = report_blocks[-1] if report_blocks else None
        check_trace(run, killed, v)
        check_final_state(s, res, report, killed, v)
        if program == "adc_record":
            run["timeline_data"] = read_timeline(run["timeline"]) if env.get("M24SIM_TIMELINE") == run["timeline"] \
                and not s.get("timeline_fifo") else None
            check_recordings(s, res, run, report, killed, v, stats)
        if program in ("repeater", "m610-wav-player", "sine_out"):
            check_capture(s, res, run, report, killed, v, err)
        if program == "edge_detect":
            check_ttl_log(run, report, killed, v)
        check_leftovers(run, killed, v)
        check_lock_free(run, v)
        check_reopen(s, run, bin_dir, v)
        check_leftovers(run, killed, v)
    except Exception as e:  # the harness itself failed: counted as a violation to look at
        v.append("harness error: %r" % (e,))
    finally:
        if timeline_reader is not None:
            os.close(timeline_reader)
        if mounted:
            if keep:
                shutil.copytree(run["cwd"], run["cwd"] + ".kept")
            umount(run["cwd"])
        if not keep:
            shutil.rmtree(top, ignore_errors=True)
    return {"seed": s["seed"], "program": program, "kinds": s["kinds"], "violations": sorted(set(v)),
            "stats": stats, "returncode": res.get("returncode"), "ready": res.get("ready"),
            "elapsed": res.get("elapsed"), "stdout": res.get("stdout", ""), "sent": res.get("sent", []),
            "dir": top if keep else None}


def replay_command(seed, bin_dir):
    return "python3 %s --bin %s --seed %d --keep" % (os.path.relpath(__file__), os.path.relpath(bin_dir), seed)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True, help="folder of the programs and libqusbapi.so")
    ap.add_argument("--seed", type=int, help="run this one schedule, with its details")
    ap.add_argument("--schedule", help="run this schedule (JSON text, or a file holding it) instead of a seed's")
    ap.add_argument("--seeds", help="run these schedules, a list of seeds and ranges: 1,5,10-20")
    ap.add_argument("--fixed", action="store_true", help="run the test suite's schedules (FIXED_SEEDS)")
    ap.add_argument("--first", type=int, default=1, help="first seed of a series")
    ap.add_argument("--count", type=int, default=10, help="number of schedules of a series")
    ap.add_argument("-j", "--jobs", type=int, default=1, help="schedules run side by side")
    ap.add_argument("--keep", action="store_true", help="keep the run's folder")
    ap.add_argument("--show", action="store_true", help="print the schedules and run nothing")
    ap.add_argument("--results", help="write every run's result as JSON lines to this file")
    a = ap.parse_args()
    bin_dir = os.path.abspath(a.bin)
    given = None
    if a.schedule:
        text = a.schedule if a.schedule.lstrip().startswith("{") else read_text(a.schedule)
        given = json.loads(text)
        a.seed = given["seed"]
    if a.seed is not None:
        seeds = [a.seed]
    elif a.fixed:
        seeds = list(FIXED_SEEDS)
    elif a.seeds:
        seeds = []
        for part in a.seeds.split(","):
            lo, _, hi = part.partition("-")
            seeds += list(range(int(lo), int(hi or lo) + 1))
    else:
        seeds = list(range(a.first, a.first + a.count))
    if a.show:
        for seed in seeds:
            print(json.dumps(make_schedule(seed)))
        return 0
    why = private_mounts()
    mount_ok = why is None
    if not mount_ok:
        print("chaos: full disks become file-size limits here (%s)" % why)
    base = tempfile.mkdtemp(prefix="m24chaos.")
    lock = threading.Lock()
    results = []
    out = open(a.results, "w") if a.results else None
    t0 = time.monotonic()

    def one(seed):
        s = given or make_schedule(seed)
        r = run_schedule(s, bin_dir, base, mount_ok, keep=a.keep)
        with lock:
            results.append(r)
            if out:
                out.write(json.dumps({k: r[k] for k in ("seed", "program", "kinds", "violations", "stats",
                                                        "returncode", "elapsed")}) + "\n")
                out.flush()
            if r["violations"] or a.seed is not None:
                print("%s seed %d: %s, faults %s, exit %s"
                      % ("VIOLATION" if r["violations"] else "ok", seed, s["program"], ",".join(s["kinds"]),
                         r["returncode"]))
                for line in r["violations"]:
                    print("  - " + line)
                print("  schedule: " + json.dumps(s))
                print("  sent: " + json.dumps(r["sent"]))
                if a.seed is not None:
                    print("  output:\n    " + r["stdout"].strip().replace("\n", "\n    "))
                    if r["dir"]:
                        print("  files kept in " + r["dir"])
                print("  replay: " + (replay_command(seed, bin_dir) if not given else
                                      "python3 %s --bin %s --schedule '%s'" % (os.path.relpath(__file__),
                                                                             os.path.relpath(bin_dir), json.dumps(s))))
                sys.stdout.flush()
            elif len(results) % 50 == 0:
                print("chaos: %d of %d schedules done" % (len(results), len(seeds)))
                sys.stdout.flush()
        return r

    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
            list(pool.map(one, seeds))
    finally:
        if not a.keep:
            shutil.rmtree(base, ignore_errors=True)
        if out:
            out.close()
    print_figures(results, time.monotonic() - t0, mount_ok)
    bad = sum(1 for r in results if r["violations"])
    print("%d passed, %d failed" % (len(results) - bad, bad))
    return 1 if bad else 0


def print_figures(results, seconds, mount_ok):
    def table(title, key_of):
        rows = {}
        for r in results:
            for k in key_of(r):
                row = rows.setdefault(k, [0, 0])
                row[0] += 1
                row[1] += 1 if r["violations"] else 0
        print("%-34s %6s %10s" % (title, "runs", "violations"))
        for k in sorted(rows):
            print("%-34s %6d %10d" % (k, rows[k][0], rows[k][1]))
        print()

    print()
    print("chaos: %d schedules in %.0f s%s" % (len(results), seconds,
                                                "" if mount_ok else " (full disks as file-size limits)"))
    table("program", lambda r: [r["program"]])
    table("fault kind", lambda r: sorted({k.split(":")[0] if k.startswith("op:") else k for k in r["kinds"]}))
    st = {k: sum(r["stats"][k] for r in results) for k in results[0]["stats"]} if results else {}
    if st:
        print("adc_record: %d files, %d frames checked, %d holes, %d files with frames of mixed ticks, "
              "%d files beginning with an earlier recording's frames; %d recordings accounted for exactly "
              "(%d with a reported loss); %d recordings whose acquired count the timeline does not pin down; "
              "%d files whose messages could not be told apart"
              % (st["files"], st["frames"], st["holes"], st["mispaired_files"], st["stale_starts"], st["exact"],
                 st["lost_reported"], st["not_derivable"], st["unattributed"]))
    kinds = {}
    for r in results:
        for line in r["violations"]:
            key = re.sub(r"\d+", "N", line)[:90]
            kinds.setdefault(key, []).append(r["seed"])
    if kinds:
        print("violations by kind (seeds):")
        for k in sorted(kinds, key=lambda k: -len(kinds[k])):
            print("  %4d  %s  %s" % (len(kinds[k]), k, kinds[k][:8]))


if __name__ == "__main__":
    sys.exit(main())
