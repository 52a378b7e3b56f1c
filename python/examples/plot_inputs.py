#!/usr/bin/env python3
"""Records 2 s of inputs 0 and 1, converts them to volts and plots them.

    plot_inputs.py [OUT.png]              the first module attached
    plot_inputs.py --simulate [OUT.png]   the simulated module, its input 0 a 5 Hz sine
                                          and its input 1 a 2 Hz square wave
"""
import contextlib
import sys
import tempfile

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import m24
import m24.sim

args = [a for a in sys.argv[1:] if a != "--simulate"]
out = args[0] if args else "python-example.png"
where = contextlib.nullcontext()
if "--simulate" in sys.argv:
    sim = m24.sim.Simulation(tempfile.mkdtemp())
    sim.input(0, "sine", frequency=5, amplitude=12000)
    sim.input(1, "square", frequency=2, high=6000, low=-6000)
    where = sim.use()

with where, m24.open() as module:
    rate = module.adc.configure(channels=(0, 1), frame_rate=50000)
    data, ledger = module.adc.read(seconds=2)      # (100000, 2) int16
    volts = module.to_volts(data)                  # calibrated, float64
    name = "%s S/N %s" % (module.info.name, module.info.serial)

t = np.arange(len(volts)) / rate
fig, ax = plt.subplots(figsize=(8, 3.5), layout="constrained")
ax.plot(t, volts[:, 0], label="input 0")
ax.plot(t, volts[:, 1], label="input 1")
ax.set(xlabel="time (s)", ylabel="volts",
       title="%s: 2 s at %g frames/s, %d samples lost" % (name, rate, ledger.overruns))
ax.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0))
fig.savefig(out, dpi=100)
print("%s: %d frames, %d samples lost in %d holes" % (out, len(data), ledger.overruns, ledger.holes))
