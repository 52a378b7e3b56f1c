#!/usr/bin/env bash
# Reaction latency of edge_detect: a square input (period 1010 samples, +-1000) crosses the
# thresholds about 200 times a second; after SECONDS (default 15) of streaming with the
# other core kept busy, every change of TTL line 0 is checked against the block replay and
# its latency from the crossing sample is taken from the module's TTL log.
#
#   bench/lowlatency/edge_latency.sh [SECONDS] [BIN_DIR]
#
# BIN_DIR holds edge_detect, libqusbapi.so and lowlatency_analyze (default build/release/bin).
# KEEP=1 keeps the run's files. STALL_US sets the simulator's engine_stall_us (default 1000:
# host stalls of the simulator's engine thread pause the module instead of counting against
# the program; 0 keeps wall time strictly); the pauses are printed with the results.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-15}
bin=$(cd "${2:-$here/../../build/release/bin}" && pwd)
work=$(mktemp -d /tmp/edge_latency.XXXXXX)
busy=""
cleanup() {
  if [ -n "$busy" ]; then kill "$busy" 2>/dev/null || true; fi
  if [ "${KEEP:-0}" = 1 ]; then echo "files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

high=1000 low=-1000 period=1010 duty=0.5
cat > "$work/sim.toml" <<TOML
trace_io = true
engine_stall_us = ${STALL_US:-1000}
[[module]]
reset_state = true
ttl_log = "ttl.log"
[[module.input]]
channel = 0
kind = "square"
high = $high
low = $low
period_samples = $period
duty = $duty
TOML

( while :; do :; done ) &
busy=$!

echo "edge_detect latency: ${seconds} s, other core busy (pid $busy), load before: $(cut -d' ' -f1-3 /proc/loadavg)"
( sleep "$seconds"; printf q ) |
  M24SIM_CONFIG="$work/sim.toml" M24SIM_STATE_DIR="$work/state" M24SIM_TRACE="$work/trace.txt" \
  M24SIM_REPORT="$work/report.txt" "$bin/edge_detect" > "$work/out.txt" 2> "$work/err.txt" || true
kill "$busy" 2>/dev/null || true
busy=""
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)$( [ -r /proc/pressure/cpu ] && echo ", CPU pressure: $(head -1 /proc/pressure/cpu)")"

sed -n '/Statistics:/,$p' "$work/out.txt"
if [ -s "$work/err.txt" ]; then echo "standard error:"; cat "$work/err.txt"; fi
{ grep '^engine_' "$work/report.txt" || true; } | tr '\n' ' '; echo
"$bin/lowlatency_analyze" edge "$work/trace.txt" "$work/ttl.log" $high $low $period $duty
