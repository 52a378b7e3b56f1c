#!/usr/bin/env bash
# CPU cost of adc_record: CPU time (user + system) per second of recording at 100 kHz over
# two channels, per thread from /proc/<pid>/task/<tid>/schedstat (nanoseconds on a CPU).
# The simulated module runs inside the same process (its engine thread wakes every 1 ms
# while streaming and every 2 ms while idle), so the script measures an idle window and a
# recording window of SECONDS each (default 15) and shows every thread.
#
#   bench/adcrecord/adcrecord_cpu.sh [SECONDS] [BIN_DIR]
#
# BIN_DIR holds adc_record and libqusbapi.so (default build/release/bin).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-15}
bin=$(cd "${2:-$here/../../build/release/bin}" && pwd)
. "$here/../fixed_env.sh"
work=$(bench_workdir adcrecord_cpu)
prog=""
cleanup() {
  if [ -n "$prog" ]; then kill "$prog" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/sim.toml" <<TOML
[[module]]
reset_state = true
[[module.input]]
channel = 0
kind = "counter"
[[module.input]]
channel = 1
kind = "counter"
start = 20000
TOML

# One line per thread: thread id and nanoseconds spent on a CPU so far.
ticks() { for t in /proc/"$1"/task/*; do echo "${t##*/} $(cut -d' ' -f1 "$t/schedstat")"; done | sort -n; }
# Threads in order of creation: main, the module's engine (made when the module opens),
# ADC_Thread, ControlThread.
report() {  # name, before, after (thread lists), seconds
  echo "$1 (${4} s):"
  join <(echo "$2") <(echo "$3") | awk -v s="$4" '
    { n++; used = ($3 - $2) / 1e9
      name = (n == 1) ? "main" : (n == 2) ? "module engine (simulator)" : (n == 3) ? "ADC_Thread" : (n == 4) ? "ControlThread" : "other"
      printf "  thread %-7s %-27s %8.4f s  %6.3f %% of one core\n", $1, name, used, 100 * used / s; sum += used }
    END { printf "  all threads                         %8.4f s  %6.3f %% of one core\n", sum, 100 * sum / s }'
}

mkdir "$work/run"
mkfifo "$work/keys"
cd "$work/run"
M24SIM_CONFIG="$work/sim.toml" M24SIM_STATE_DIR="$work/state" "$bin/adc_record" < "$work/keys" > "$work/out.txt" &
prog=$!
exec 3> "$work/keys"
for _ in $(seq 100); do grep -q '\[Esc\] - exit' "$work/out.txt" && break; sleep 0.1; done
sleep 0.5

idle0=$(ticks "$prog"); sleep "$seconds"; idle1=$(ticks "$prog")
printf a >&3
sleep 0.2
rec0=$(ticks "$prog"); sleep "$seconds"; rec1=$(ticks "$prog")
printf a >&3
sleep 0.5
printf '\033' >&3
exec 3>&-
wait "$prog" || true
prog=""

report "idle, threads waiting" "$idle0" "$idle1" "$seconds"
report "recording 100 kHz, two channels" "$rec0" "$rec1" "$seconds"
echo "recorded: $(stat -c %s adc001.dat) bytes in adc001.dat"
idle=$(join <(echo "$idle0") <(echo "$idle1") | awk '{ s += $3 - $2 } END { print s }')
rec=$(join <(echo "$rec0") <(echo "$rec1") | awk '{ s += $3 - $2 } END { print s }')
awk -v i="$idle" -v r="$rec" -v s="$seconds" 'BEGIN {
  printf "cost of recording (recording minus idle, whole process): %.4f s CPU per second recorded (%.3f %% of one core)\n",
         (r - i) / 1e9 / s, 100 * (r - i) / 1e9 / s }'
