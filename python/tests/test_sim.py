"""The simulated module's configuration as written from Python, and programs run against
it on a pseudo-terminal (the suite's own and the user's)."""
import math
import os
import signal
import subprocess
import sys
import tomllib

import numpy as np
import pytest

from m24.sim import toml_text

COUNTER1_AHEAD = 20000


def test_toml_text_reads_back_as_the_values_given():
    config = {
        "library_version": "3.3", "trace_io": True, "engine_tick_us": 500, "report": "r \"x\"\\y.txt",
        "fault": [{"op": "CreateQInstance", "at": 2}],
        "module": [
            {"slot": 0, "model": "M610", "serial": "ab\ncd\t\u00e9\x01", "clock_khz": 48000.5,
             "dac_scale": [1.0, 0.5e-9, -2.0], "adc_offset": float("nan"), "adc_scale": float("-inf"),
             "user_flash": [1, 2, 255], "ttl_in": {"mode": "constant", "value": 0x1234},
             "input": [{"channel": 0, "kind": "counter", "start": -5}, {"channel": 3, "kind": "dc", "code": 7}],
             "fault": [{"op": "ReadModuleMemory", "address": 0x10C0, "from": 2,
                        "text": "USB \u0441\u0431\u043e\u0439"}],
             "stream": {"read_error_at": 2, "unplug_after_ms": 2 ** 63 - 1}},
            {"slot": 5, "model": "M840", "prepared": False},
        ],
    }
    back = tomllib.loads(toml_text(config))
    assert math.isnan(back["module"][0].pop("adc_offset"))
    config["module"][0] = {k: v for k, v in config["module"][0].items() if k != "adc_offset"}
    assert back == config


def test_no_modules_and_the_default_module():
    assert tomllib.loads(toml_text({"module": []})) == {"module": []}
    assert tomllib.loads(toml_text({})) == {}


def test_configuration_reaches_the_program(m24sim):
    descriptor = list(range(200, 256)) + list(range(0, 72))
    m24sim.module(0, serial="PY000042", descriptor=descriptor, user_flash=[0x11, 0x22, 0x33])
    r = m24sim.run("desc_dump", timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    dumped = [int(x, 16) for line in r.stdout.splitlines() if line.startswith("[") for x in line[7:].split()]
    assert dumped == descriptor
    assert r.trace[0].startswith("GetDllVersion()") and any(l.startswith("OpenModule(slot=0)") for l in r.trace)
    assert r.report["module_open"] in (0, 1) and r.report["slot"] == 0
    assert any(e.get("name") == "module open" for e in r.timeline)
    r = m24sim.run("flash_edit", ["r", "2"], timeout=30)
    assert "(S/N PY000042," in r.stdout and "offset = 02, value = 33" in r.stdout


def test_a_bad_configuration_is_told_on_standard_error(m24sim):
    m24sim.module(0, clock_kz=48000)
    r = m24sim.run("desc_dump", timeout=30)
    assert "module[0].clock_kz: unknown key" in r.stderr
    assert "Cannot create module interface" in r.stdout


def test_no_module_answers(m24sim):
    m24sim.no_modules()
    r = m24sim.run("desc_dump", timeout=30)
    assert "not found" in r.stdout


def test_recording_of_counting_inputs_is_exact(m24sim):
    m24sim.input(0, "counter")
    m24sim.input(1, "counter", start=COUNTER1_AHEAD)
    r = m24sim.run("adc_record", keys=[(0.2, "a"), (1.5, "A"), (1.8, "a"), (2.6, "a"), (2.9, "Esc")], timeout=30)
    assert r.returncode == 0 and not r.timed_out and r.ready
    assert r.stdout.count("ADC: ADC started") == 2 and r.stdout.endswith("Done.\n"), r.stdout
    recordings = r.recordings
    assert sorted(recordings) == ["adc001.dat", "adc002.dat"]
    for data in recordings.values():
        assert data.shape[0] > 10000
        # every frame once, in order, both channels of one scan
        np.testing.assert_array_equal(np.diff(data[:, 0].astype(np.int64)) % 65536, 1)
        np.testing.assert_array_equal((data[:, 1].astype(np.int64) - data[:, 0]) % 65536, COUNTER1_AHEAD)
        assert data[0, 0] == 0
    # the last recording holds every sample the module acquired
    assert recordings["adc002.dat"].size == r.report["adc_samples"] and r.report["adc_overruns"] == 0
    assert r.terminal_restored


def test_a_stream_fault_reaches_the_program(m24sim):
    m24sim.input(0, "counter").input(1, "counter", start=COUNTER1_AHEAD)
    m24sim.stream(read_error_at=2, read_error=31)
    r = m24sim.run("adc_record", keys=[(0.2, "a"), (3.5, "Esc")], timeout=30)
    assert "ADC: Data stream interrupted, stopping ADC" in r.stdout
    data = r.recordings["adc001.dat"]
    # the first block (100000 samples) came whole; the failed read adds what it had
    assert data.size >= 100000
    np.testing.assert_array_equal(np.diff(data[:, 0].astype(np.int64)) % 65536, 1)


def test_dac_capture_and_ttl_log_of_a_run(m24sim):
    m24sim.module(0, capture_dac="dac.wav")
    r = m24sim.run("sine_out", ["-a0", "2.5", "-a1", "1.0", "-phi", "90", "-f", "1000"], keys=[(0.5, "q")],
                   timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    rate, frames = r.dac_capture()
    assert frames.shape[1] == 2 and len(frames) >= rate // 4
    assert frames[:, 0].max() > 10000 and frames[:, 0].min() < -10000   # a sine on channel 0
    assert len(frames) == r.report["dac_frames"] + r.report["dac_underruns"]

    m24sim.module(0, ttl_log="ttl.txt").unset("capture_dac").input(0, "square", frequency=50)
    r = m24sim.run("edge_detect", keys=[(0.5, "q")], timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    log = r.ttl_log()
    assert len(log) >= 10 and set(log["word"] & 1) == {0, 1}
    assert (np.diff(log["index"]) >= 0).all()
    with pytest.raises(KeyError):
        r.dac_capture()


def test_an_injected_operation_failure(m24sim):
    m24sim.module(0).fault("START_ADC", at=1, text="no clock")
    r = m24sim.run("adc_record", keys=[(0.2, "a"), (0.8, "a"), (1.6, "a"), (2.2, "Esc")], timeout=30)
    assert "ADC: Cannot start ADC" in r.stdout and "ADC: ADC started" in r.stdout
    # the failed start left an empty adc001.dat that the next start reused
    assert list(r.recordings) == ["adc001.dat"] and r.recordings["adc001.dat"].shape[0] > 0


def test_a_program_that_does_not_end_is_killed(m24sim):
    r = m24sim.run("adc_record", keys=[(0.1, "x")], timeout=1.0)
    assert r.timed_out and r.returncode == -signal.SIGKILL
    assert r.sent == [(pytest.approx(0.1, abs=0.5), "x")]


def test_own_program_gets_keys_signals_and_the_environment(m24sim, tmp_path):
    script = tmp_path / "mine.py"
    script.write_text(
        "import os, signal, sys, time\n"
        "signal.signal(signal.SIGUSR1, lambda *a: print('usr1', flush=True))\n"
        "print('ready', flush=True)\n"
        "line = sys.stdin.readline()\n"
        "time.sleep(0.3)\n"
        "print('got', line.strip(), os.environ['M24SIM_CONFIG'] == os.path.join(os.getcwd(), 'sim.toml'))\n"
        "print('state', os.environ['M24SIM_STATE_DIR'], file=sys.stderr)\n"
        "sys.exit(3)\n")
    script.chmod(0o755)
    r = m24sim.run(sys.executable, [script], ready="ready",
                   keys=[(0.1, "hello"), (0.2, "Enter"), (0.3, signal.SIGUSR1)], timeout=20)
    assert r.returncode == 3 and r.ready
    assert "usr1\n" in r.stdout and "got hello True\n" in r.stdout
    assert r.stderr.strip() == "state " + str(m24sim.state_dir)
    with pytest.raises(FileNotFoundError):
        m24sim.run(tmp_path / "missing")
    with pytest.raises(FileNotFoundError):
        m24sim.run("no_such_program_of_the_suite")


def test_state_persists_between_runs_of_one_test(m24sim):
    assert "Done." in m24sim.run("flash_edit", ["w", "10", "5a"], timeout=30).stdout
    r = m24sim.run("flash_edit", ["r", "10"], timeout=30)
    assert "Read flash: offset = 10, value = 5A" in r.stdout
    assert os.listdir(m24sim.state_dir)


def test_the_runner_works_without_numpy(tmp_path):
    # the project's own scripts (the chaos schedules) run it with any python3
    code = ("import sys; sys.modules['numpy'] = None\n"
            "from m24.sim import Simulation\n"
            "r = Simulation(sys.argv[1]).run('desc_dump', timeout=30)\n"
            "print(r.returncode, r.report['slot'], r.trace[0].split('(')[0], r.stdout.splitlines()[-1])\n")
    package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=package, PYTHONDONTWRITEBYTECODE="1")
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path)], env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.stdout == "0 0 GetDllVersion Done.\n", out.stdout + out.stderr
