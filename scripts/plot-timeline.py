#!/usr/bin/python3
"""Draws a picture of a simulated module's timeline (the file M24SIM_TIMELINE writes).

    scripts/plot-timeline.py TIMELINE.json OUT.png [--slot N] [--around EVENT]
                             [--before MS] [--after MS]

Top: the whole run, DAC FIFO fill with underruns, injected faults and engine stalls marked.
Below, a window around the first EVENT (default: the first injected fault, else the first
DAC underrun): the DAC FIFO fill (and the ADC FIFO's when it holds anything), every write
request as a bar from submission to completion, red when it had not completed by the
window's end, and the completions of the reads.

A file left by a killed program (no closing bracket) is read as well. Needs Debian's
python3-matplotlib; nothing in the build uses this script.
"""
import argparse
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

MODULE_PID_BASE = 4194304


def load(path):
    with open(path, encoding="utf-8") as f:
        text = f.read().rstrip()
    if not text.endswith("]"):
        text += "]"  # the array a killed program leaves open
    return json.loads(text)


def counter(events, pid, name, key):
    points = [(e["ts"] / 1000.0, e["args"][key]) for e in events
              if e.get("ph") == "C" and e.get("pid") == pid and e.get("name") == name]
    points.sort()
    return [p[0] for p in points], [p[1] for p in points]


def instants(events, pid, name):
    return sorted(e["ts"] / 1000.0 for e in events
                  if e.get("ph") == "i" and e.get("pid") == pid and e.get("name") == name)


def requests(events, pid):
    """(kind, number, begin ms, end ms or None, result) for each request."""
    begins, ends = {}, {}
    for e in events:
        if e.get("pid") != pid or e.get("cat") != "request":
            continue
        if e["ph"] == "b":
            begins[e["id"]] = e
        elif e["ph"] == "e":
            ends[e["id"]] = e
    out = []
    for rid, b in begins.items():
        e = ends.get(rid)
        out.append((b["name"], b["args"]["request"], b["ts"] / 1000.0,
                    e["ts"] / 1000.0 if e else None, e["args"]["result"] if e else "pending"))
    return sorted(out, key=lambda r: r[2])


def lanes(reqs):
    """Puts overlapping requests on separate rows: returns a row per request."""
    free_at, rows = [], []
    for _, _, begin, end, _ in reqs:
        end = end if end is not None else float("inf")
        for i, t in enumerate(free_at):
            if t <= begin:
                free_at[i] = end
                rows.append(i)
                break
        else:
            free_at.append(end)
            rows.append(len(free_at) - 1)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("timeline")
    ap.add_argument("out")
    ap.add_argument("--slot", type=int, default=0)
    ap.add_argument("--around", help="event name the window starts from")
    ap.add_argument("--before", type=float, default=10.0, help="ms shown before the event")
    ap.add_argument("--after", type=float, default=25.0, help="ms shown after the event")
    args = ap.parse_args()

    events = load(args.timeline)
    pid = MODULE_PID_BASE + args.slot
    dac_t, dac_v = counter(events, pid, "DAC FIFO", "frames")
    adc_t, adc_v = counter(events, pid, "ADC FIFO", "samples")
    if not dac_t and not adc_t:
        sys.exit(f"{args.timeline}: no FIFO counters for slot {args.slot}")
    underruns = instants(events, pid, "DAC underrun")
    overruns = instants(events, pid, "ADC overrun")
    faults = instants(events, pid, "injected fault")
    stalls = instants(events, pid, "engine stall")
    names = [args.around] if args.around else ["injected fault", "DAC underrun"]
    at = next((t for n in names for t in instants(events, pid, n)), None)
    if at is None:
        sys.exit(f"{args.timeline}: no {' or '.join(names)} event to show")
    lo, hi = at - args.before, at + args.after

    fig, (whole, fifo, reqs_ax) = plt.subplots(
        3, 1, figsize=(10, 7), gridspec_kw={"height_ratios": [1.2, 1.6, 1.0]})

    whole.step(dac_t, dac_v, where="post", color="tab:blue", lw=0.8)
    whole.axvspan(lo, hi, color="gold", alpha=0.4)
    for ts, color, label in ((underruns, "red", "DAC underrun"), (overruns, "green", "ADC overrun"),
                             (faults, "purple", "injected fault"),
                             (stalls, "grey", "engine stall")):
        whole.plot(ts, [0] * len(ts), "|", color=color, ms=10, label=label)
    whole.set_title(f"slot {args.slot}: the whole run (window in yellow)", fontsize=10)
    whole.set_ylabel("DAC FIFO\nframes")
    whole.legend(loc="upper right", fontsize=8)

    fifo.step(dac_t, dac_v, where="post", color="tab:blue", label="DAC FIFO (frames)")
    fifo.set_ylabel("DAC FIFO frames", color="tab:blue")
    fifo.set_xlim(lo, hi)
    window = [v for t, v in zip(dac_t, dac_v) if lo <= t <= hi] or [1]
    fifo.set_ylim(0, max(window) * 1.15 + 1)
    adc_window = [v for t, v in zip(adc_t, adc_v) if lo <= t <= hi] or [0]
    if max(adc_window) > 0:
        adc = fifo.twinx()
        adc.step(adc_t, adc_v, where="post", color="tab:green", alpha=0.7, label="ADC FIFO (samples)")
        adc.set_ylabel("ADC FIFO samples", color="tab:green")
        adc.set_ylim(0, max(adc_window) * 1.15 + 1)
    for t in underruns:
        if lo <= t <= hi:
            fifo.axvline(t, color="red", alpha=0.25, lw=1)
    first_underrun = next((t for t in underruns if t >= lo), None)
    if first_underrun is not None and first_underrun <= hi:
        fifo.annotate("DAC underruns", (first_underrun, 0), xytext=(5, 40), textcoords="offset points",
                      color="red", arrowprops={"arrowstyle": "->", "color": "red"})
    for t in faults:
        if lo <= t <= hi:
            fifo.axvline(t, color="purple", ls="--", lw=1)
    fifo.set_title("FIFO fill at each engine tick; red lines: ticks that found underruns, "
                   "dashed: injected fault", fontsize=10)

    shown = [r for r in requests(events, pid) if r[2] <= hi and (r[3] is None or r[3] >= lo)]
    # Writes as bars, one row per overlapping request; a write not done by the window's end
    # in red. Reads (many in flight by design) as ticks where they completed.
    writes = [r for r in shown if r[0] == "write"]
    rows = lanes(writes)
    for (kind, number, begin, end, result), row in zip(writes, rows):
        late = end is None or end > hi
        stop = min(end if end is not None else hi, hi)
        reqs_ax.barh(row, max(stop - max(begin, lo), 0.08), left=max(begin, lo), height=0.6,
                     color="red" if late else "tab:orange", edgecolor="black", lw=0.3)
        if late:
            reqs_ax.text(max(begin, lo) + 0.3, row, f"write #{number}: submitted, not done ({result} at the end)",
                         va="center", fontsize=8, color="white")
    read_row = (max(rows) + 1 if rows else 0) + 0.5
    done = [r[3] for r in shown if r[0] == "read" and r[3] is not None and lo <= r[3] <= hi]
    reqs_ax.plot(done, [read_row] * len(done), "|", color="tab:green", ms=14)
    reqs_ax.set_yticks([0, read_row])
    reqs_ax.set_yticklabels(["writes", "reads done"])
    reqs_ax.set_ylim(read_row + 1, -1)
    reqs_ax.set_xlim(lo, hi)
    reqs_ax.set_xlabel("module time (ms since the recording started)")
    reqs_ax.set_title("data-handle requests: writes from submission to completion, reads where they completed",
                      fontsize=10)
    fig.tight_layout()
    fig.savefig(args.out, dpi=110)


if __name__ == "__main__":
    main()
