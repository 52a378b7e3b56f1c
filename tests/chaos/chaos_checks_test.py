#!/usr/bin/env python3
"""The chaos harness's own checks, on small made-up recordings and runs: each check must
flag the fault it is there for and pass the sound case."""
import os
import shutil
import signal
import sys
import tempfile
import unittest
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


class AdcAccounting(unittest.TestCase):
    """The last recording's samples: in the file, or reported lost, exactly."""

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
        res = {"stdout": stdout}
        report = {"adc_samples": adc_samples, "adc_running": 0, "adc_overruns": 0}
        stats = {"frames": 0, "files": 0, "exact": 0, "holes": 0, "mispaired_files": 0, "unattributed": 0,
                 "lost_reported": 0}
        v = []
        chaos.check_recordings({"program": "adc_record"}, res, run, report, killed, v, stats)
        return v

    def test_cases(self):
        started = "ADC: ADC started\nADC: data...\n"
        full = recording(range(1000))
        holed = recording(list(range(400)) + list(range(700, 1000)))
        cases = [
            ("all in the file", full, started + "ADC: ADC stopped\n", 2000, []),
            ("tail reported", full, started + "ADC: FIFO overrun, samples lost: 500\nADC: ADC stopped\n", 2500, []),
            ("tail dropped unseen", full, started + "ADC: ADC stopped\n", 2600, ["600 unaccounted"]),
            ("hole reported", holed, started + "ADC: FIFO overrun, samples lost: 600\nADC: ADC stopped\n", 2000, []),
            ("hole under-reported", holed, started + "ADC: FIFO overrun, samples lost: 100\nADC: ADC stopped\n",
             2000, ["600 samples missing inside the file, 100 reported", "500 unaccounted"]),
            ("more reported than lost", full, started + "ADC: FIFO overrun, samples lost: 10\nADC: ADC stopped\n",
             2000, ["-10 unaccounted"]),
            # A recording the program itself declares broken is held to its holes only.
            ("stream interrupted", full, started + "ADC: Data stream interrupted, stopping ADC\n", 5000, []),
            ("torn frame", full + b"\x00\x00", started + "ADC: ADC stopped\n", 2001,
             ["torn frame at the end (2 stray bytes)"]),
        ]
        for name, data, stdout, acquired, expected in cases:
            with self.subTest(name):
                v = self.judge(data, stdout, acquired)
                self.assertEqual(len(v), len(expected), v)
                for want, got in zip(expected, v):
                    self.assertIn(want, got)

    def test_a_file_beyond_the_started_recordings(self):
        with open(os.path.join(self.dir, "adc002.dat"), "wb") as f:
            f.write(recording(range(10)))
        v = self.judge(recording(range(10)), "ADC: ADC started\nADC: ADC stopped\n", 20)
        self.assertEqual(len(v), 1, v)
        self.assertIn("only 1 recordings started", v[0])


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
            return chaos.run_on_pty(["sh", "-c", script], dict(os.environ), d, os.path.join(d, "err"),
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

    def test_hang_ends_at_the_time_out(self):
        res = self.run_sh("echo ready; sleep 60", grace=0.5)
        self.assertTrue(res["timed_out"])


class Schedules(unittest.TestCase):
    def test_same_seed_same_schedule(self):
        self.assertEqual(chaos.make_schedule(123), chaos.make_schedule(123))
        self.assertNotEqual(chaos.make_schedule(123), chaos.make_schedule(124))

    def test_every_knob_and_program_is_drawn(self):
        seen = set()
        for seed in range(1, 4001):
            s = chaos.make_schedule(seed)
            seen.add("program:" + s["program"])
            seen.update(s["kinds"])
            seen.update("stream:" + k for k in s["stream"])
            # The program always gets its ending key, last of the keys.
            keys = [e for e in s["events"] if e[1] == "key"]
            self.assertTrue(keys and keys[-1][2] in (chaos.ESC, "q", " ", "\r"), s)
            stops = sum(1 for e in s["events"] if e[1] == "stop")
            self.assertEqual(stops, sum(1 for e in s["events"] if e[1] == "cont"), s)
        wanted = {"program:" + p for p in chaos.PROGRAMS}
        wanted |= {"stream:" + k for k in ("read_error_from", "read_error_at", "read_short", "read_short_bytes",
                                           "read_stall_from", "write_error_from", "write_error_at",
                                           "write_stall_from", "read_submit_error_from", "read_submit_error_at",
                                           "write_submit_error_from", "write_submit_error_at", "cancel_error_from",
                                           "unplug_after_ms", "dac_underruns", "read_error", "write_error",
                                           "submit_error", "cancel_error")}
        wanted |= {"engine_stall", "engine_tick", "fifo", "pause", "kill", "disk:full", "disk:fsize",
                   "disk:fsize-signal", "op:CreateQInstance", "op:Qusbbase::CreateQInstance"}
        wanted |= {"signal:" + n for n in chaos.END_SIGNALS}
        wanted |= {"op:" + op for ops in chaos.OPERATIONS.values() for op in ops}
        self.assertEqual(wanted - seen, set())


if __name__ == "__main__":
    unittest.main()
