#!/usr/bin/env python3
"""A program of your own: records inputs 0 and 1 for a while and prints their mean levels.

    record_levels.py [SECONDS]

Exit status 0 with the levels, 1 when the recording failed (the reason on standard error).
"""
import sys

import m24

seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
try:
    with m24.open() as module:
        data, ledger = module.adc.read(seconds=seconds, channels=(0, 1), frame_rate=50000)
        volts = module.to_volts(data)
except m24.Error as e:
    print("record_levels: %s" % e, file=sys.stderr)
    sys.exit(1)
print("input 0: %.3f V, input 1: %.3f V (%d frames, %d samples lost)"
      % (volts[:, 0].mean(), volts[:, 1].mean(), len(volts), ledger.overruns))
