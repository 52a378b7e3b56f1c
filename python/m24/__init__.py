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
from .errors import (ArgumentError, Busy, DeviceError, Error, LibraryError, NoDac, NoMemory, NotFound, Overrun,
                     StateError, Stopped, Timeout, TransferError, Underrun, Unsupported)
from .files import load_dac_capture, load_recording, load_report, load_timeline, load_trace, load_ttl_log
from .module import AdcLedger, DacLedger, Module, ModuleInfo, list_modules, open, version

__version__ = "1.0.0"

__all__ = [
    "open", "list_modules", "version", "Module", "ModuleInfo", "AdcLedger", "DacLedger",
    "load_recording", "load_dac_capture", "load_ttl_log", "load_timeline", "load_report", "load_trace",
    "Error", "ArgumentError", "LibraryError", "NotFound", "Busy", "StateError", "DeviceError", "TransferError",
    "Timeout", "Overrun", "Underrun", "NoDac", "Unsupported", "NoMemory", "Stopped",
]
