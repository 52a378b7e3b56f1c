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
seconds=${1:-70}
. "$(dirname "$0")/loop_run.sh" "${2:-}" repeater_soak

cat > "$work/sim.toml" <<TOML
engine_stall_us = $stall_us
[[module]]
reset_state = true
capture_dac = "dac.wav"
[[module.input]]
channel = 0
kind = "counter"
start = 1
step = 1
TOML

run_program "repeater soak" repeater
"$bin/lowlatency_analyze" repeater "$work/dac.wav" "$work/report.txt" 1 1
