#!/usr/bin/env python3
"""The chaos harness's own checks, on small made-up recordings and runs: each check must
flag the fault it is there for and pass the sound case."""
import collections
import os
import shutil
import signal
import sys
import tempfile
import unittest
import unittest.mock
from array import array

sys.dont_write_bytecode = True  # no cache folder in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "chaos"))
import chaos  # noqa: E402


def recording(ticks, drop_samples=()):
    """Bytes of a two-input counting recording over the given scan indexes; the samples whose
    positions are in drop_samples are left out (a hole of single samples)."""
    samples = []
    for k in ticks:
        samples += [k & 0xFFFF, (k + chaos.COUNTER1_AHEAD) & 0xFFFF]
    kept = [x for i, x in enumerate(samples) if i not in set(drop_samples)]
    data = array("H", kept)
    if sys.byteorder != "little":
        data.byteswap()
    return data.tobytes()


class RecordingAnalysis(unittest.TestCase):
    def test_cases(self):
        # (name, bytes, frames, torn, hole frames, holes, mixed-tick frames)
        cases = [
            ("whole", recording(range(1000)), 1000, 0, 0, 0, 0),
            ("hole of 300 frames", recording(list(range(500)) + list(range(800, 1000))), 700, 0, 300, 1, 0),
            ("counter wraps without a hole", recording(range(65000, 66000)), 1000, 0, 65000, 0, 0),
            ("lost start", recording(range(40, 100)), 60, 0, 40, 0, 0),
            ("torn last frame", recording(range(10)) + b"\x01\x00", 10, 2, 0, 0, 0),
            # One sample lost: every later frame pairs input 1 of one tick with input 0 of the next.
            ("odd hole", recording(range(100), drop_samples=[41]), 99, 2, 0, 0, 79),
        ]
        for name, data, frames, torn, hole_frames, holes, mixed in cases:
            with self.subTest(name):
                info = chaos.analyse_recording(data)
                self.assertEqual(info["frames"], frames)
                self.assertEqual(info["torn"], torn)
                self.assertEqual(info["mispaired"], mixed)
                if not mixed:
                    self.assertEqual(info["holes"], holes)
                    self.assertEqual(info["hole_frames"], hole_frames)


STARTED = "ADC: ADC started\nADC: data...\n"
STOPPED = "ADC: ADC stopped\n"


class AdcAccounting(unittest.TestCase):
    """One recording: its file against what the module acquired (the final report), exactly."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="chaos_checks.")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def judge(self, data, stdout, adc_samples, trace=None, killed=False):
        with open(os.path.join(self.dir, "adc001.dat"), "wb") as f:
            f.write(data)
        run = {"cwd": self.dir,
               "trace_lines": trace or ["START_ADC() = 1", "ReadModuleMemory(count=20, address=0x10C0) = 1",
                                        "STOP_ADC() = 1"]}
        res = {"stdout": stdout, "elapsed": 10.0}
        report = {"adc_samples": adc_samples, "adc_running": 0, "adc_overruns": 0}
        v = []
        chaos.check_recordings({"program": "adc_record"}, res, run, report, killed, v, new_stats())
        return v

    def test_cases(self):
        full = recording(range(1000))
        holed = recording(list(range(400)) + list(range(700, 1000)))
        lost = "ADC: FIFO overrun, samples lost: %d\n"
        incomplete = "ADC: Recording incomplete, samples lost: %d\n"
        broke = "ADC: Data stream interrupted, stopping ADC\n"
        cases = [
            ("all in the file", full, STARTED + STOPPED, 2000, []),
            ("tail reported", full, STARTED + lost % 500 + STOPPED, 2500, []),
            ("tail dropped unseen", full, STARTED + STOPPED, 2600, ["600 unaccounted"]),
            ("hole reported", holed, STARTED + lost % 600 + STOPPED, 2000, []),
            ("hole under-reported", holed, STARTED + lost % 100 + STOPPED, 2000,
             ["600 samples missing inside the file, 100 reported", "500 unaccounted"]),
            ("more reported than lost", full, STARTED + lost % 10 + STOPPED, 2000, ["-10 unaccounted"]),
            # A recording ended by a failure is held to the same account.
            ("stream interrupted, rest told", full, STARTED + broke + incomplete % 3000, 5000, []),
            ("stream interrupted, rest untold", full, STARTED + broke, 5000, ["3000 unaccounted"]),
            # Unknown losses, said so: the holes and the total are not held against it.
            ("count unreadable", holed, STARTED + "ADC: Cannot read the overrun count, samples may be lost\n"
             + STOPPED, 5000, []),
            ("torn frame", full + b"\x00\x00", STARTED + STOPPED, 2000, ["torn frame at the end (2 stray bytes)"]),
            ("lost start", recording(range(40, 1000)), STARTED + lost % 80 + STOPPED, 2000,
             ["begins with frames counting 40, 41"]),
            # acquired - written taken as an unsigned 32-bit number when the file holds more.
            ("wrapped loss", full, STARTED + incomplete % (2 ** 32 - 1000) + STOPPED, 1000,
             ["holds 2000 samples, more than the 1000", "loss of 4294966296 samples exceeds the 1000",
              "-4294967296 unaccounted"]),
        ]
        for name, data, stdout, acquired, expected in cases:
            with self.subTest(name):
                v = self.judge(data, stdout, acquired)
                self.assertEqual(len(v), len(expected), v)
                for want in expected:
                    self.assertTrue(any(want in got for got in v), (want, v))

    def test_a_file_beyond_the_started_recordings(self):
        with open(os.path.join(self.dir, "adc002.dat"), "wb") as f:
            f.write(recording(range(10)))
        v = self.judge(recording(range(10)), "ADC: ADC started\nADC: ADC stopped\n", 20)
        self.assertEqual(len(v), 1, v)
        self.assertIn("only 1 recordings started", v[0])


def new_stats():
    return {"frames": 0, "files": 0, "exact": 0, "holes": 0, "mispaired_files": 0, "unattributed": 0,
            "lost_reported": 0, "stale_starts": 0, "not_derivable": 0}


# A made-up timeline: the program's calls and the module's events, in the order written.
MODULE = chaos.MODULE_PID_BASE


def call(name, ts, ok=True):
    """A call of the program; a converter start comes with the read of the statistics after it."""
    text = "%s() = %d" % (name, 1 if ok else 0)
    ev = {"ph": "X", "name": name, "pid": 4242, "tid": 1, "ts": ts, "dur": 2.0, "args": {"call": text}}
    if name != "START_ADC" or not ok:
        return ev
    stats = {"ph": "X", "name": "ReadModuleMemory", "pid": 4242, "tid": 1, "ts": ts + 2.5, "dur": 1.0,
             "args": {"call": "ReadModuleMemory(count=20, address=0x10C0) = 1"}}
    return [ev, stats]


def flat(events):
    out = []
    for e in events:
        out += e if isinstance(e, list) else [e]
    return out


def fifo(ts, samples):
    return {"ph": "C", "name": "ADC FIFO", "pid": MODULE, "tid": MODULE, "ts": ts, "args": {"samples": samples}}


def overrun(ts, total):
    return {"ph": "i", "name": "ADC overrun", "pid": MODULE, "tid": MODULE, "ts": ts, "s": "t",
            "args": {"lost": total, "total": total}}


def begin(n, ts):
    return {"ph": "b", "name": "read", "cat": "request", "id": "s0r%d" % n, "pid": MODULE, "tid": MODULE, "ts": ts,
            "args": {"request": n, "bytes": 200000}}


def end(n, ts, nbytes):
    return {"ph": "e", "name": "read", "cat": "request", "id": "s0r%d" % n, "pid": MODULE, "tid": MODULE, "ts": ts,
            "args": {"bytes": nbytes, "status": 0, "result": "done"}}


def first_recording(left_in_fifo=0):
    """100000 samples in read 1, 30000 in read 2 (cancelled at the stop), 40 dropped; then the
    FIFO holds left_in_fifo samples that no read took (130040 + left_in_fifo acquired)."""
    ev = [fifo(10.0, 0), begin(1, 100.0), call("START_ADC", 101.0), begin(2, 110.0), overrun(300.0, 40),
          end(1, 1000.0, 200000), begin(3, 1001.0), call("STOP_ADC", 1500.0), end(2, 1501.0, 60000),
          end(3, 1502.0, 0)]
    if left_in_fifo:
        ev.append(fifo(1600.0, left_in_fifo))
    return ev


class TimelineAccounting(unittest.TestCase):
    """Each recording's acquired count from the module's events."""

    def test_cases(self):
        second = [call("START_ADC", 3001.0), begin(5, 3010.0), call("STOP_ADC", 3500.0), end(4, 3501.0, 20000),
                  end(5, 3502.0, 0)]
        cases = [
            ("two clean recordings", first_recording() + [begin(4, 3000.0)] + second, [130040, 10000]),
            # The next recording's first read took the backlog when it was submitted (the start's
            # tick then found the FIFO empty): 3000 of its 10000 samples are the first one's.
            ("backlog taken by the next read", first_recording(3000) + [begin(4, 3000.0), fifo(3001.5, 0)] + second,
             [133040, 7000]),
            # Nobody took it: the start emptied the FIFO (its tick wrote the 0 only).
            ("backlog emptied by the start", first_recording(3000) + [begin(4, 3000.0), fifo(3002.0, 0)]
             + [call("START_ADC", 3001.0), begin(5, 3010.0), call("STOP_ADC", 3500.0), end(4, 3501.0, 0),
                end(5, 3502.0, 20000)], [133040, 10000]),
            ("start's tick tells the fill", first_recording(3000) + [fifo(3001.2, 2500), fifo(3001.5, 0),
                                                                      begin(4, 3100.0)] + second[:1] + second[1:],
             [132540, 10000]),
            ("read without its end", first_recording() + [begin(4, 3000.0)] + second[:-1], [130040, None]),
            ("overruns count from each start", first_recording() + [begin(4, 3000.0)] + second[:2]
             + [overrun(3200.0, 6)] + second[2:], [130040, 10006]),
        ]
        for name, events, expected in cases:
            with self.subTest(name):
                got = [r["acquired"] for r in chaos.timeline_recordings(flat(events))]
                self.assertEqual(got, expected)

    def test_start_taken_back_is_no_recording(self):
        # The converter started, the first read could not be issued, the converter stopped.
        back = [call("START_ADC", 2000.0)[0], call("STOP_ADC", 2010.0)]
        second = [call("START_ADC", 3001.0), begin(5, 3010.0), call("STOP_ADC", 3500.0), end(4, 3501.0, 20000),
                  end(5, 3502.0, 0)]
        events = flat(first_recording() + back + [begin(4, 3000.0)] + second)
        self.assertEqual([r["acquired"] for r in chaos.timeline_recordings(events)], [130040, 10000])
        trace = ["START_ADC() = 1", "ReadModuleMemory(count=20, address=0x10C0) = 1", "STOP_ADC() = 1",
                 "SET_ADC_PARS(count=2, list=0000, rate=100.000) = 1", "START_ADC() = 1", "ReadFile(bytes=200000) = error 31",
                 "STOP_ADC() = 1", "START_ADC() = 1", "ReadFile(bytes=200000) = pending 3",
                 "ReadModuleMemory(count=20, address=0x10C0) = 0"]
        self.assertEqual(chaos.recording_starts(trace), [0, 7])

    def test_failed_start_is_no_recording(self):
        events = first_recording() + [call("START_ADC", 2000.0, ok=False)]
        self.assertEqual([r["acquired"] for r in chaos.timeline_recordings(flat(events))], [130040])

    def test_unclosed_file_is_read(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.json")
            with open(path, "w") as f:
                f.write('[\n{"ph":"C","name":"ADC FIFO","pid":%d,"ts":1.000,"args":{"samples":0}},\n' % MODULE)
            t = chaos.read_timeline(path)
            self.assertEqual(len(t["events"]), 1)
            self.assertFalse(t["complete"])


class RecordingsOfOneRun(unittest.TestCase):
    """Two recordings, the first with a backlog left in the module: whichever recording a
    figure is wrong in, it is caught."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="chaos_checks.")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def judge(self, files, stdout, events):
        for name, data in files.items():
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(data)
        trace = ["START_ADC() = 1", "ReadModuleMemory(count=20, address=0x10C0) = 1", "STOP_ADC() = 1"] * 2
        events = flat(events)
        run = {"cwd": self.dir, "trace_lines": trace, "timeline_data": {"events": events, "complete": True}}
        figures = chaos.timeline_recordings(events)
        report = {"adc_samples": figures[-1]["acquired"] if figures else 200, "adc_running": 0}
        v = []
        stats = new_stats()
        chaos.check_recordings({"program": "adc_record"}, {"stdout": stdout, "elapsed": 5.0}, run, report, False, v,
                               stats)
        return v, stats

    def test_cases(self):
        second = [call("START_ADC", 3001.0), begin(5, 3010.0), call("STOP_ADC", 3500.0), end(4, 3501.0, 20000),
                  end(5, 3502.0, 0)]
        events = first_recording(3000) + [begin(4, 3000.0), fifo(3001.5, 0)] + second  # 133040, 7000
        first = recording(range(65000))  # 130000 samples
        stale = recording(range(3500, 5000)) + recording(range(3500))  # 1500 frames of the first, then 3500
        told = "ADC: ADC started\nADC: Recording incomplete, samples lost: %d\nADC: ADC stopped\n"
        cases = [
            ("sound", first, recording(range(3500)), told % 3040 + "ADC: ADC started\nADC: ADC stopped\n", []),
            # The loss of the first recording told as its overruns only.
            ("first under-reported", first, recording(range(3500)),
             told % 40 + "ADC: ADC started\nADC: ADC stopped\n", ["adc001.dat: the module acquired 133040"]),
            ("next file begins with the backlog", first, stale,
             told % 3040 + told % (2 ** 32 - 3000), ["adc002.dat begins with frames counting 3500, 3501",
                                                     "adc002.dat holds 10000 samples, more than the 7000",
                                                     "loss of 4294964296 samples exceeds the 7000",
                                                     "-4294967296 unaccounted"]),
        ]
        for name, data1, data2, stdout, expected in cases:
            with self.subTest(name):
                v, stats = self.judge({"adc001.dat": data1, "adc002.dat": data2}, stdout, events)
                self.assertEqual(len(v), len(expected), v)
                for want in expected:
                    self.assertTrue(any(want in got for got in v), (want, v))
                self.assertEqual(stats["exact"], 2)

    def test_wrapped_count_without_figures(self):
        # Without a timeline an earlier recording still cannot claim more than the run made.
        v, _ = self.judge({"adc001.dat": recording(range(100)), "adc002.dat": recording(range(100))},
                          "ADC: ADC started\nADC: Recording incomplete, samples lost: 4294901760\nADC: ADC stopped\n"
                          "ADC: ADC started\nADC: ADC stopped\n", [])
        self.assertTrue(any("4294901760 samples exceeds" in x and "whole run" in x for x in v), v)


class RecordingMessages(unittest.TestCase):
    """Messages go to the recording they belong to, also where a start message was replaced."""

    def test_cases(self):
        lost = "ADC: FIFO overrun, samples lost: 8"
        broke = "ADC: Data stream interrupted, stopping ADC"
        cases = [
            ("two clean", ["ADC: ADC started", "ADC: data...", "ADC: ADC stopped", "ADC: ADC started", lost,
                           "ADC: ADC stopped"],
             [["ADC: data...", "ADC: ADC stopped"], [lost, "ADC: ADC stopped"]]),
            ("failed start is no recording", ["ADC: ReadFile() failed during start", "ADC: ADC started",
                                              "ADC: ADC stopped"], [["ADC: ADC stopped"]]),
            ("loss after a failure stays", ["ADC: ADC started", broke, lost], [[broke, lost]]),
            ("start replaced by a failure", ["ADC: ADC started", broke, broke, lost], [[broke], [broke, lost]]),
            ("start replaced, stopped before", ["ADC: ADC started", "ADC: ADC stopped", lost, "ADC: ADC stopped"],
             [["ADC: ADC stopped"], [lost, "ADC: ADC stopped"]]),
        ]
        for name, lines, expected in cases:
            with self.subTest(name):
                self.assertEqual(chaos.recording_messages(lines), expected)


class ExitStatus(unittest.TestCase):
    def judge(self, program, code, stdout="", stderr="", sent=(), disk=None):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write(stderr)
        try:
            res = {"returncode": code, "stdout": stdout, "stderr_path": f.name, "sent": [list(e) for e in sent]}
            v = []
            chaos.check_exit_status({"program": program, "disk": disk}, res, v)
            return v
        finally:
            os.unlink(f.name)

    def test_cases(self):
        term = -signal.SIGTERM
        cases = [
            ("repeater done", "repeater", 0, "Done.\n", "", (), 0),
            ("repeater not found", "repeater", 3, "", "Connection failed: M24-610 not found.\n", (), 0),
            ("repeater 0 without Done", "repeater", 0, "", "", (), 1),
            ("repeater undocumented status", "repeater", 5, "", "", (), 1),
            ("player aborted", "m610-wav-player", 0, "\nAborted.\n", "", (), 0),
            ("player write failure", "m610-wav-player", 4, "", "WriteFile() failed on device (error 31)\n", (), 0),
            ("player 3 with a write failure", "m610-wav-player", 3, "", "WriteFile() failed on device\n", (), 1),
            ("adc_record nonzero", "adc_record", 1, "Done.\n", "", (), 1),
            ("signal that was sent", "sine_out", term, "", "", ((1.0, "signal", "SIGTERM"),), 0),
            ("signal nobody sent", "sine_out", term, "", "", (), 1),
            ("killed", "adc_record", -9, "", "", ((1.0, "signal", "SIGKILL"),), 0),
            ("clock thread error", "M24_Clock", 1, " ADC Thread: ReadData() --> Bad\n", "", (), 0),
        ]
        for name, program, code, out, err, sent, violations in cases:
            with self.subTest(name):
                self.assertEqual(len(self.judge(program, code, out, err, sent)), violations)


class FinalState(unittest.TestCase):
    def test_cases(self):
        stopped = {"adc_running": 0, "dac_running": 0, "ttl_out": 0, "ttl_enabled": 0, "unplugged": 0}
        cases = [
            ("repeater stopped", "repeater", [], "Done.\n", {}, 0),
            ("repeater left the DAC running", "repeater", [], "Done.\n", {"dac_running": 1}, 1),
            ("its STOP_DAC failed", "repeater", [{"op": "STOP_DAC", "at": 2}], "Done.\n", {"dac_running": 1}, 0),
            ("ended on a failure", "repeater", [], "Cannot stop ADC\n", {"adc_running": 1}, 0),
            ("edge_detect left line 0 high", "edge_detect", [], "Done.\n", {"ttl_out": 1, "ttl_enabled": 1}, 1),
            ("unplugged", "edge_detect", [], "Done.\n", {"ttl_enabled": 1, "unplugged": 1}, 0),
        ]
        for name, program, faults, out, changed, violations in cases:
            with self.subTest(name):
                v = []
                chaos.check_final_state({"program": program, "faults": faults, "args": []}, {"stdout": out},
                                        dict(stopped, **changed), False, v)
                self.assertEqual(len(v), violations, v)


class PseudoTerminal(unittest.TestCase):
    """The pty runner sees a terminal left raw, feeds keys once ready, and ends a hang."""

    def run_sh(self, script, events=(), grace=5.0):
        with tempfile.TemporaryDirectory() as d:
            return chaos.run_on_pty(["sh", "-c", script], chaos.program_environment(), d, os.path.join(d, "err"),
                                    [list(e) for e in events], b"ready", grace=grace)

    def test_terminal_left_raw_is_seen(self):
        res = self.run_sh("stty raw -echo; echo ready")
        self.assertNotEqual(res["before"], res["after"])
        res = self.run_sh('saved=$(stty -g); stty raw -echo; echo ready; stty "$saved"')
        self.assertEqual(res["before"], res["after"])

    def test_keys_fed_after_ready(self):
        res = self.run_sh("echo ready; read line; echo got:$line", [(0.1, "key", "abc\r")])
        self.assertIn("got:abc", res["stdout"])
        self.assertFalse(res["timed_out"])
        self.assertEqual(res["returncode"], 0)

    def test_line_mode_after_a_signal_is_told(self):
        # A program in key-at-a-time mode whose signal handler puts the terminal back in line
        # mode ("lost") never gets its ending key; one whose handler leaves it ("kept") does.
        script = """if True:
            import os, signal, sys, termios, tty
            saved = termios.tcgetattr(0)
            tty.setraw(0)
            def lost(sig, frame):
                termios.tcsetattr(0, termios.TCSANOW, saved)
            signal.signal(signal.SIGWINCH, lost if sys.argv[1] == "lost" else lambda sig, frame: None)
            os.write(1, b"ready\\r\\n")
            os.read(0, 1)
            termios.tcsetattr(0, termios.TCSANOW, saved)
            """
        for mode, lost in (("lost", True), ("kept", False)):
            with self.subTest(mode), tempfile.TemporaryDirectory() as d:
                res = chaos.run_on_pty([sys.executable, "-c", script, mode], chaos.program_environment(), d,
                                       os.path.join(d, "err"), [[0.2, "nudge", "SIGWINCH"], [0.6, "key", "q"]],
                                       b"ready", grace=5.0)
                v = []
                chaos.check_key_at_a_time(res, v)
                self.assertEqual(res["timed_out"], lost)
                self.assertEqual(len(v), 1 if lost else 0, v)
                if lost:
                    self.assertIn("line mode when 'q' was typed after SIGWINCH", v[0])

    def test_hang_ends_at_the_time_out(self):
        res = self.run_sh("echo ready; sleep 60", grace=0.5)
        self.assertTrue(res["timed_out"])


def kinds_of(s):
    """What a schedule draws: its program, its kinds and its stream keys."""
    return {"program:" + s["program"]} | set(s["kinds"]) | {"stream:" + k for k in s["stream"]}


# Everything a schedule can draw: the programs, every stream fault and its codes, the module's
# knobs, host pauses, kills and every other ending signal, each kind of disk, every failing
# operation of every program, recording again, a timeline nobody reads, the signals survived.
EVERY_KIND = {"program:" + p for p in chaos.PROGRAMS}
EVERY_KIND |= {"stream:" + k for k in ("read_error_from", "read_error_at", "read_short", "read_short_bytes",
                                       "read_stall_from", "write_error_from", "write_error_at", "write_stall_from",
                                       "read_submit_error_from", "read_submit_error_at", "write_submit_error_from",
                                       "write_submit_error_at", "cancel_error_from", "unplug_after_ms",
                                       "dac_underruns", "read_error", "write_error", "submit_error",
                                       "cancel_error")}
EVERY_KIND |= {"engine_stall", "engine_tick", "fifo", "pause", "kill", "disk:full", "disk:fsize", "disk:fsize-signal",
               "op:CreateQInstance", "op:Qusbbase::CreateQInstance"}
EVERY_KIND |= {"signal:" + n for n in chaos.END_SIGNALS}
EVERY_KIND |= {"again", "timeline-fifo", "nudge"} | {"nudge:" + n for n in chaos.NUDGES}
EVERY_KIND |= {"op:" + op for ops in chaos.OPERATIONS.values() for op in ops}


class Environment(unittest.TestCase):
    """What the shell that starts chaos.py holds does not reach the programs it runs."""

    def test_runner_settings_stay_out(self):
        runner = {"M24SIM_TIMELINE": "/tmp/x.json", "M24SIM_CONFIG": "/nonexistent", "E2E_EVENT_FAIL_AT": "1",
                  "LANG": "ru_RU.CP1251", "LANGUAGE": "ru", "LC_CTYPE": "ru_RU.CP1251", "LC_ALL": "C",
                  "XDG_STATE_HOME": "/nonexistent", "M24_OTHER": "kept"}
        with unittest.mock.patch.dict(os.environ, runner):
            env = chaos.program_environment(M24SIM_CONFIG="/run/sim.toml")
        self.assertEqual({k: v for k, v in env.items() if k in runner or k.startswith(("M24SIM_", "E2E_", "LC_"))},
                         {"M24SIM_CONFIG": "/run/sim.toml", "LC_ALL": "C.UTF-8", "M24_OTHER": "kept"})
        self.assertEqual(env.get("PATH"), os.environ.get("PATH"))


class Schedules(unittest.TestCase):
    def test_same_seed_same_schedule(self):
        self.assertEqual(chaos.make_schedule(123), chaos.make_schedule(123))
        self.assertNotEqual(chaos.make_schedule(123), chaos.make_schedule(124))

    def test_every_knob_and_program_is_drawn(self):
        seen = set()
        for seed in range(1, 4001):
            s = chaos.make_schedule(seed)
            seen.update(kinds_of(s))
            # The program always gets its ending key, last of the keys.
            keys = [e for e in s["events"] if e[1] == "key"]
            self.assertTrue(keys and keys[-1][2] in (chaos.ESC, "q", " ", "\r"), s)
            stops = sum(1 for e in s["events"] if e[1] == "stop")
            self.assertEqual(stops, sum(1 for e in s["events"] if e[1] == "cont"), s)
            nudges = [e[0] for e in s["events"] if e[1] == "nudge"]
            if nudges:
                # Its ending key comes after them, and is not one that ends a line anyway.
                self.assertTrue(keys[-1][2] != "\r" and keys[-1][0] > max(nudges), s)
            if "again" in s["kinds"]:
                # A recording, the pause, three more A and Escape; and the failure that stops it.
                self.assertEqual([e[2].upper() for e in keys], ["A", "A", "A", "A", chaos.ESC], s)
                self.assertTrue(s["disk"] or s["faults"][0]["address"] == 0x10C0, s)
                pause = [e[0] for e in s["events"] if e[1] in ("stop", "cont")]
                self.assertTrue(keys[0][0] < pause[0] and pause[1] < keys[1][0], s)
        self.assertEqual(EVERY_KIND - seen, set())

    def test_fixed_seeds_draw_every_kind(self):
        # The suite's schedules: every ending signal and every failing operation at least
        # once, and the rest, which a soak finds faults with most, at least twice.
        drawn = collections.Counter()
        for seed in chaos.FIXED_SEEDS:
            drawn.update(kinds_of(chaos.make_schedule(seed)))
        once = {k for k in EVERY_KIND if k.startswith(("signal:", "op:"))} | {"kill"}
        self.assertEqual({k for k in EVERY_KIND if drawn[k] < (1 if k in once else 2)}, set())
        self.assertEqual(len(set(chaos.FIXED_SEEDS)), len(chaos.FIXED_SEEDS))


if __name__ == "__main__":
    unittest.main()
