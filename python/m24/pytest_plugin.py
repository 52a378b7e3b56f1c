"""pytest plugin: the ``m24sim`` fixture, a simulated M24 module of each test's own.

Installed with the package it is loaded by pytest on its own (entry point ``pytest11``);
from a source tree load it with ``pytest -p m24.pytest_plugin``.

::

    def test_recording_survives_a_failed_read(m24sim):
        m24sim.input(0, "counter")
        m24sim.stream(read_error_at=2)
        result = m24sim.run("adc_record", keys=[(0.2, "a"), (3.0, "Esc")])
        assert "Data stream interrupted, stopping ADC" in result.stdout

    def test_in_process(m24sim):
        m24sim.input(0, "counter")
        with m24sim.open() as module:
            data, ledger = module.adc.read(frames=1000)

Every test gets its own configuration file, state folder, call trace, report and timeline
under its ``tmp_path``, so tests may run at once (``pytest -n 2``): programs run in
processes of their own with that environment, and ``m24sim.open()`` sets it in this
process for the test's duration (the simulated library reads it at every open).
"""
import pytest

from .sim import Simulation

__all__ = ["SimulatedModule"]


class SimulatedModule(Simulation):
    """The ``m24sim`` fixture's object: a ``m24.sim.Simulation`` that can also open its
    module in this process."""

    def __init__(self, directory, monkeypatch, bin_dir=None):
        super().__init__(directory, bin_dir=bin_dir)
        self._monkeypatch = monkeypatch
        self._open = []

    def activate(self):
        """Writes the configuration and sets the M24SIM_* variables in this process (until
        the test ends), so that the C library opens this test's module."""
        for name, value in self.variables(self.inprocess_dir).items():
            self._monkeypatch.setenv(name, value)

    def open(self, slot=None, serial=None):
        """Opens the simulated module in this process (``m24.open``); it is closed at the
        end of the test at the latest."""
        import m24
        self.activate()
        module = m24.open(slot=slot, serial=serial)
        self._open.append(module)
        return module

    def list_modules(self):
        """``m24.list_modules()`` against this test's configuration."""
        import m24
        self.activate()
        return m24.list_modules()

    def close(self):
        """Closes the modules the test left open."""
        while self._open:
            module = self._open.pop()
            if not module.closed:
                module.close()


def pytest_addoption(parser):
    group = parser.getgroup("m24", "simulated M24 module")
    group.addoption("--m24-bin", default=None, help="folder of the M24 programs (default: M24_BIN_DIR, "
                    "the build tree, then PATH)")


@pytest.fixture
def m24sim(tmp_path, monkeypatch, request):
    """A simulated M24 module of this test's own (see ``m24.pytest_plugin``)."""
    sim = SimulatedModule(tmp_path / "m24sim", monkeypatch, bin_dir=request.config.getoption("--m24-bin"))
    try:
        yield sim
    finally:
        sim.close()
