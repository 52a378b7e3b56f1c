#!/usr/bin/env bash
# TTL input/output cycle rate of ttl_speed against the simulated module: runs the program for
# SECONDS (default 5) with no call trace, presses a key, and prints every report line it
# drew and the final average rate.
#
#   bench/ttl_speed/ttl_speed_rate.sh [SECONDS] [BIN_DIR]
#
# BIN_DIR holds ttl_speed and libqusbapi.so (default build/release/bin).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-5}
bin=$(cd "${2:-$here/../../build/release/bin}" && pwd)
. "$here/../fixed_env.sh"
work=$(bench_workdir ttl_speed_rate)
trap 'rm -rf "$work"' EXIT

# A fresh simulated module of its own, with nothing traced.
unset M24SIM_CONFIG M24SIM_TRACE M24SIM_REPORT
export M24SIM_STATE_DIR="$work/state"

# The key arrives on standard input after SECONDS plus a little for the start-up.
(sleep "$seconds"; sleep 0.3; printf 'q') | "$bin/ttl_speed" > "$work/out.txt"

tr '\r' '\n' < "$work/out.txt" | grep '^Cycles' || { echo "no report line"; cat "$work/out.txt"; exit 1; }
last=$(tr '\r' '\n' < "$work/out.txt" | grep '^Cycles' | tail -n 1)
rate=$(sed -E 's/.*rate ~= *([0-9]+) Hz.*/\1/' <<< "$last")
echo "ttl_speed: ${rate} cycles/s averaged over the run ($(nproc) cores, $(uname -m))"
