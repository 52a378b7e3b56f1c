"""m24: M24 modules (M610, M840) from Python, over the C library libm24.

::

    import m24

    with m24.open() as module:                      # the first module; or slot=, serial=
        print(module.info)
        data, ledger = module.adc.read(seconds=2)   # (frames, 2) int16, and the ledger
        volts = module.to_volts(data)
        module.dac.set(volts=(1.5, -2.5))

Data files: ``load_recording`` (adc_record's adc001.dat, ...), ``load_dac_capture``,
``load_ttl_log``, ``load_timeline``, ``load_report``, ``load_trace``.

Testing without hardware: ``m24.sim`` (the simulated module's configuration and programs
run against it) and the pytest plugin ``m24.pytest_plugin`` (fixture ``m24sim``).

The C library is loaded at the first call that needs it: from ``M24_LIBRARY``, beside
this package, from the build tree, or from the system.
"""
import importlib

from .errors import (ArgumentError, Busy, DeviceError, Error, LibraryError, NoDac, NoMemory, NotFound, Overrun,
                     StateError, Stopped, Timeout, TransferError, Underrun, Unsupported)

__version__ = "1.0.0"

# The parts that need NumPy (and the C library, at their first call) are imported when first
# used, so that m24.sim and the pytest plugin's program runner work without NumPy.
_LAZY = {
    "open": "module", "list_modules": "module", "version": "module", "Module": "module", "ModuleInfo": "module",
    "AdcLedger": "module", "DacLedger": "module",
    "load_recording": "files", "load_dac_capture": "files", "load_ttl_log": "files", "load_timeline": "files",
    "load_report": "files", "load_trace": "files",
}

__all__ = [
    "open", "list_modules", "version", "Module", "ModuleInfo", "AdcLedger", "DacLedger",
    "load_recording", "load_dac_capture", "load_ttl_log", "load_timeline", "load_report", "load_trace",
    "Error", "ArgumentError", "LibraryError", "NotFound", "Busy", "StateError", "DeviceError", "TransferError",
    "Timeout", "Overrun", "Underrun", "NoDac", "Unsupported", "NoMemory", "Stopped",
]


def __getattr__(name):
    if name in _LAZY:
        value = getattr(importlib.import_module("." + _LAZY[name], __name__), name)
        globals()[name] = value
        return value
    raise AttributeError("module 'm24' has no attribute %r" % name)


def __dir__():
    return sorted(set(globals()) | set(__all__))
