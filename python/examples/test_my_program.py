"""Testing a program of your own against the simulated module: pytest test_my_program.py"""
import pathlib
import sys

PROGRAM = pathlib.Path(__file__).with_name("record_levels.py")


def test_levels(m24sim):
    m24sim.input(0, "dc", code=3277).input(1, "dc", code=-6554)
    result = m24sim.run(sys.executable, [PROGRAM, "0.5"])
    assert result.returncode == 0 and "input 0: 0.500 V, input 1: -1.000 V" in result.stdout


def test_a_failed_read_is_reported(m24sim):
    m24sim.stream(read_error_at=3)
    result = m24sim.run(sys.executable, [PROGRAM, "2"])
    assert result.returncode == 1 and "a transfer on the data handle failed" in result.stderr
