#!/usr/bin/env bash
# CPU per second of data at 100 kHz over two channels (50000 frames/s), two ways against the
# same simulated M610: libm24_bench streaming through m24_adc_read into one buffer, and
# adc_record recording to its file. Each is the whole process's CPU time (user + system, all
# threads, the simulated module's engine included) over the streaming window, divided by the
# seconds of data it took in.
#
#   bench/libm24/libm24_cpu.sh [SECONDS] [BIN_DIR]     (default 60 s, build/release/bin)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-60}
bin=$(cd "${2:-$here/../../build/release/bin}" && pwd)
. "$here/../fixed_env.sh"
work=$(bench_workdir libm24_cpu)
prog=""
cleanup() {
  if [ -n "$prog" ]; then kill "$prog" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/libm24_bench" "$seconds"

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
# utime + stime of the whole process, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

mkdir "$work/run"
mkfifo "$work/keys"
cd "$work/run"
M24SIM_CONFIG="$work/sim.toml" M24SIM_STATE_DIR="$work/state" "$bin/adc_record" < "$work/keys" > "$work/out.txt" &
prog=$!
exec 3> "$work/keys"
for _ in $(seq 100); do grep -q '\[Esc\] - exit' "$work/out.txt" && break; sleep 0.1; done
sleep 0.5
printf a >&3
sleep 0.2
t0=$(ticks "$prog"); s0=$(date +%s.%N)
sleep "$seconds"
t1=$(ticks "$prog"); s1=$(date +%s.%N)
printf a >&3
sleep 0.5
printf '\033' >&3
exec 3>&-
wait "$prog" || true
prog=""
bytes=$(stat -c %s adc001.dat)
awk -v t0="$t0" -v t1="$t1" -v hz="$hz" -v s0="$s0" -v s1="$s1" -v b="$bytes" 'BEGIN {
  cpu = (t1 - t0) / hz; wall = s1 - s0; data = b / 4 / 50000
  printf "adc_record: %d bytes recorded (%.2f s of data); process CPU %.3f s over %.2f s of recording, %.2f ms per second recorded (%.3f %% of one core)\n",
         b, data, cpu, wall, 1000 * cpu / wall, 100 * cpu / wall }'
grep -E "overrun|lost|incomplete" "$work/out.txt" || echo "adc_record: no overrun or loss reported"
