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
seconds=${1:-15}
. "$(dirname "$0")/loop_run.sh" "${2:-}" edge_latency

high=1000 low=-1000 period=1010 duty=0.5
cat > "$work/sim.toml" <<TOML
trace_io = true
engine_stall_us = $stall_us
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

run_program "edge_detect latency" edge_detect M24SIM_TRACE="$work/trace.txt"
"$bin/lowlatency_analyze" edge "$work/trace.txt" "$work/ttl.log" $high $low $period $duty
