#!/usr/bin/env python3
"""CPU cost of streaming through the Python package: module.adc.stream at 100 kHz x 2 for
60 s against the simulated module, whose inputs 0 and 1 count, so that every block is also
checked for a lost or repeated frame (with NumPy, as a user's program would look at it).

    bench/python/stream_bench.py [--seconds 60] [--frame-rate 100000] [--block-frames 10000]

Prints the ledger, the holes seen in the data, and CPU time per second of data: of the
thread that iterates the stream (Python, ctypes and libm24's reads on that thread), of
the whole process (the simulated module's engine thread included), and of each thread.
The goal for the first figure is under 50 ms per second of data (5 % of one core).

Finds libm24 and the simulated device library as the package does (M24_LIBRARY, the build
tree); run it with Debian's python3 (NumPy): /usr/bin/python3 bench/python/stream_bench.py
"""
import argparse
import os
import resource
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python"))

import numpy as np  # noqa: E402

import m24  # noqa: E402
import m24.sim  # noqa: E402

AHEAD = 20000


def thread_cpu():
    """CPU seconds of each thread of this process, by thread id (from /proc)."""
    ticks = os.sysconf("SC_CLK_TCK")
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/stat" % tid) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        out[int(tid)] = (name, (int(fields[11]) + int(fields[12])) / ticks)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--frame-rate", type=float, default=100000.0, help="frames per second (two channels each)")
    ap.add_argument("--block-frames", type=int, default=10000)
    args = ap.parse_args()

    sim = m24.sim.Simulation(tempfile.mkdtemp(prefix="m24-stream-bench-"))
    sim.input(0, "counter")
    sim.input(1, "counter", start=AHEAD)
    sim.set(trace_io=False)
    with sim.use(), m24.open() as module:
        rate = module.adc.configure(channels=(0, 1), frame_rate=args.frame_rate)
        frames = int(round(args.seconds * rate))
        expected = 0          # scan index (16 bits) of the next frame
        jumps = 0
        lost_frames = 0
        mispaired = 0
        threads_before = thread_cpu()
        wall0 = time.monotonic()
        own0 = time.thread_time()
        process0 = resource.getrusage(resource.RUSAGE_SELF)
        with module.adc.stream(block_frames=args.block_frames, frames=frames, on_hole="report") as stream:
            for block in stream:
                first = block[:, 0].astype(np.int32) & 0xFFFF
                mispaired += int(np.count_nonzero(((block[:, 1].astype(np.int32) - first) & 0xFFFF) != AHEAD))
                # every frame is its predecessor's scan + 1, the first one the last block's
                steps = np.diff(first, prepend=(expected - 1) & 0xFFFF) & 0xFFFF
                bad = steps != 1
                if bad.any():
                    jumps += int(np.count_nonzero(bad))
                    lost_frames += int(((steps[bad] - 1) & 0xFFFF).sum())
                expected = (int(first[-1]) + 1) & 0xFFFF
        own = time.thread_time() - own0
        process1 = resource.getrusage(resource.RUSAGE_SELF)
        wall = time.monotonic() - wall0
        threads_after = thread_cpu()
        ledger = stream.ledger
    process = (process1.ru_utime - process0.ru_utime) + (process1.ru_stime - process0.ru_stime)
    data_seconds = frames / rate

    print("stream: %g frames/s x 2 channels, %d frames in blocks of %d, %.1f s (wall %.1f s)"
          % (rate, frames, args.block_frames, data_seconds, wall))
    print("ledger: acquired %d, delivered %d, overruns %d, discarded %d, holes %d, consistent %s"
          % (ledger.acquired, ledger.delivered, ledger.overruns, ledger.discarded, ledger.holes, ledger.consistent))
    print("data: %d jumps in the counting input (%d frames missing), %d frames with inputs of two scans"
          % (jumps, lost_frames, mispaired))
    print("cpu_ms_per_s python_thread: %.2f (%.2f %% of one core)"
          % (own * 1000 / data_seconds, own * 100 / data_seconds))
    print("cpu_ms_per_s process: %.2f" % (process * 1000 / data_seconds))
    for tid, (name, cpu) in sorted(threads_after.items()):
        before = threads_before.get(tid, (name, 0.0))[1]
        print("  thread %d %-16s %.2f ms/s" % (tid, name, (cpu - before) * 1000 / data_seconds))
    ok = ledger.overruns == 0 and ledger.holes == 0 and jumps == 0 and mispaired == 0 and ledger.delivered == 2 * frames
    print("result: %s" % ("ok" if ok else "FAILED: samples lost or out of order"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
