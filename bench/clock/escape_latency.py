#!/usr/bin/env python3
"""Time from an Escape key to the end of M24_Clock, against the simulated library.

Usage: escape_latency.py <build bin dir> [runs]

Runs M24_Clock with an M610 and with an M840, presses Escape after one second of
acquisition (plus a random part of a 100 ms indicator frame) and prints, per model, the
time from the key to the indicator's last frame (the indicator loop reads the key right
after drawing a frame), to the last line of output and to the process's exit (in between,
the thread stops the ADC, cancels its requests and pauses 100 ms).
"""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

PROMPT = "'ESCAPE' ...\n\n".encode()
DONE = "завершена!!!\n".encode()


def one_run(bindir, model, workdir):
    config = os.path.join(workdir, "sim.toml")
    with open(config, "w") as f:
        f.write('library_version = "3.4"\n[[module]]\nslot = 0\nmodel = "%s"\nrevision = "F"\n' % model)
    env = dict(os.environ, M24SIM_CONFIG=config, M24SIM_STATE_DIR=os.path.join(workdir, "state"))
    env.pop("M24SIM_TRACE", None)
    p = subprocess.Popen([os.path.join(bindir, "M24_Clock")], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    out = b""
    while PROMPT not in out:
        chunk = os.read(p.stdout.fileno(), 4096)
        if not chunk:
            raise RuntimeError("M24_Clock ended early: %r" % out)
        out += chunk
    # A random phase against the program's 100 ms indicator frames.
    time.sleep(1.0 + random.uniform(0.0, 0.1))
    t0 = time.monotonic()
    p.stdin.write(b"\x1b")
    p.stdin.flush()
    t_done = None
    t_frame = t0  # the indicator's last frame: drawn just before the key is read
    while True:
        chunk = os.read(p.stdout.fileno(), 4096)
        if not chunk:
            break
        out += chunk
        if t_done is None and b"\r" in chunk:
            t_frame = time.monotonic()
        if t_done is None and DONE in out:
            t_done = time.monotonic()
    p.wait()
    t_exit = time.monotonic()
    if p.returncode != 0 or t_done is None:
        raise RuntimeError("unexpected end, status %d: %r" % (p.returncode, out[-200:]))
    return (t_frame - t0) * 1000.0, (t_done - t0) * 1000.0, (t_exit - t0) * 1000.0


def main():
    bindir = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    with tempfile.TemporaryDirectory() as workdir:
        for model in ("M610", "M840"):
            frames, done, exits = [], [], []
            for _ in range(runs):
                f, d, e = one_run(bindir, model, workdir)
                frames.append(f)
                done.append(d)
                exits.append(e)
            print("%s (%d runs): Escape -> indicator stops: median %.0f ms, max %.0f ms; -> last line: median %.0f ms, "
                  "max %.0f ms; -> exit: median %.0f ms, max %.0f ms"
                  % (model, runs, statistics.median(frames), max(frames), statistics.median(done), max(done),
                     statistics.median(exits), max(exits)))


if __name__ == "__main__":
    main()
