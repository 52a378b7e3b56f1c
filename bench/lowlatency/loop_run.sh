# What repeater_soak.sh and edge_latency.sh share; sourced by them, not run.
#
#   . loop_run.sh BIN_DIR WORK_NAME
#
# Fixes the environment (../fixed_env.sh), sets `bin` (BIN_DIR, default build/release/bin) and
# `work` (a fresh WORK_NAME.XXXXXX in the temporary folder, removed on exit unless KEEP=1),
# and defines run_program. STALL_US sets the simulator's engine_stall_us (default 1000: host
# stalls of the simulator's engine thread pause the module instead of counting against the
# program; 0 keeps wall time strictly).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=$(cd "${1:-$here/../../build/release/bin}" && pwd)
. "$here/../fixed_env.sh"
work=$(bench_workdir "$2")
stall_us=${STALL_US:-1000}
busy=""
cleanup() {
  if [ -n "$busy" ]; then kill "$busy" 2>/dev/null || true; fi
  if [ "${KEEP:-0}" = 1 ]; then echo "files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# run_program TITLE PROGRAM [VAR=VALUE ...]: runs PROGRAM from $bin against $work/sim.toml
# for $seconds with the other core kept busy by a plain loop at normal priority, ends it
# with a key, and prints the load around the run, the program's statistics and errors, and
# the module's engine pauses. Leaves out.txt, err.txt and report.txt in $work; the extra
# variables go to the program's environment.
run_program() {
  local title=$1 program=$2
  shift 2
  ( while :; do :; done ) &
  busy=$!

  echo "$title: ${seconds} s, other core busy (pid $busy), load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  ( sleep "$seconds"; printf q ) |
    env M24SIM_CONFIG="$work/sim.toml" M24SIM_STATE_DIR="$work/state" M24SIM_REPORT="$work/report.txt" "$@" \
    "$bin/$program" > "$work/out.txt" 2> "$work/err.txt" || true
  kill "$busy" 2>/dev/null || true
  busy=""
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)$( [ -r /proc/pressure/cpu ] && echo ", CPU pressure: $(head -1 /proc/pressure/cpu)")"

  sed -n '/Statistics:/,$p' "$work/out.txt"
  if [ -s "$work/err.txt" ]; then echo "standard error:"; cat "$work/err.txt"; fi
  { grep '^engine_' "$work/report.txt" || true; } | tr '\n' ' '; echo
}
