"""Two tests that use their simulated modules at the same time; test_isolation.py runs
them with pytest -n 2. Each writes its own flash byte, holds on, and reads it back: with a
state folder or a configuration in common one of them would read the other's byte (or
find the module open in the other's process)."""
import os
import time

import pytest


def note(what, value):
    with open(os.environ["M24_ISOLATION_LOG"], "a") as f:
        f.write("%s %s %.6f\n" % (what, value, time.time()))


@pytest.mark.parametrize("value", ["5a", "a5"])
def test_programs(m24sim, value):
    m24sim.module(0, serial="ISO" + value.upper())
    note("begin", value)
    assert "Done." in m24sim.run("flash_edit", ["w", "20", value], timeout=30).stdout
    time.sleep(1.5)
    r = m24sim.run("flash_edit", ["r", "20"], timeout=30)
    note("end", value)
    assert "(S/N ISO%s," % value.upper() in r.stdout
    assert "offset = 20, value = %s" % value.upper() in r.stdout


@pytest.mark.parametrize("value", [0x5A, 0xA5])
def test_in_process(m24sim, value):
    m24sim.module(0, serial="ISO%02X" % value)
    note("begin", value)
    with m24sim.open() as module:
        assert module.info.serial == "ISO%02X" % value
        flash = bytearray(module.flash.read())
        flash[0x20] = value
        module.flash.write(flash)
        time.sleep(1.5)
        assert module.flash.read()[0x20] == value
    note("end", value)


def test_environment_is_the_tests_own(m24sim):
    """Run by test_isolation.py with the runner's variables set: none is left (conftest.py),
    and a program the test runs gets the fixed locale."""
    assert [n for n in os.environ if n.startswith(("M24SIM_", "E2E_", "LC_")) or n in ("LANG", "LANGUAGE")] \
        == ["LC_ALL"]
    assert os.environ["LC_ALL"] == "C.UTF-8" and os.environ["M24_OTHER"] == "kept"
    note("begin", "environment")
    with m24sim.open() as module:
        assert module.info.serial
    assert not os.path.exists("/nonexistent-m24/timeline.json")
    note("end", "environment")
