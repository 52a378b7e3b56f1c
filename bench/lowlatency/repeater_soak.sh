#!/usr/bin/env bash
# Soak run of repeater: streams a counter input for SECONDS (default 70) with the other core
# kept busy, then checks the DAC capture sample by sample (order, x4, lag of 640 frames,
# channel 1 silent) and reports the module's underrun and overrun counts.
#
#   bench/lowlatency/repeater_soak.sh [SECONDS] [BIN_DIR]
#
# BIN_DIR holds repeater, libqusbapi.so and lowlatency_analyze (default build/release/bin).
# KEEP=1 keeps the run's files. STALL_US sets the simulator's engine_stall_us (default 1000:
# host stalls of the simulator's engine thread pause the module instead of counting against
# the program; 0 keeps wall time strictly); the pauses are printed with the results.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-70}
bin=$(cd "${2:-$here/../../build/release/bin}" && pwd)
work=$(mktemp -d /tmp/repeater_soak.XXXXXX)
busy=""
cleanup() {
  if [ -n "$busy" ]; then kill "$busy" 2>/dev/null || true; fi
  if [ "${KEEP:-0}" = 1 ]; then echo "files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

cat > "$work/sim.toml" <<TOML
engine_stall_us = ${STALL_US:-1000}
[[module]]
reset_state = true
capture_dac = "dac.wav"
[[module.input]]
channel = 0
kind = "counter"
start = 1
step = 1
TOML

# The other core: a plain busy loop at normal priority.
( while :; do :; done ) &
busy=$!

echo "repeater soak: ${seconds} s, other core busy (pid $busy), load before: $(cut -d' ' -f1-3 /proc/loadavg)"
( sleep "$seconds"; printf q ) |
  M24SIM_CONFIG="$work/sim.toml" M24SIM_STATE_DIR="$work/state" M24SIM_REPORT="$work/report.txt" \
  "$bin/repeater" > "$work/out.txt" 2> "$work/err.txt" || true
kill "$busy" 2>/dev/null || true
busy=""
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)$( [ -r /proc/pressure/cpu ] && echo ", CPU pressure: $(head -1 /proc/pressure/cpu)")"

sed -n '/Statistics:/,$p' "$work/out.txt"
if [ -s "$work/err.txt" ]; then echo "standard error:"; cat "$work/err.txt"; fi
{ grep '^engine_' "$work/report.txt" || true; } | tr '\n' ' '; echo
"$bin/lowlatency_analyze" repeater "$work/dac.wav" "$work/report.txt" 1 1
