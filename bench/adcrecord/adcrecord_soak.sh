#!/usr/bin/env bash
# Soak run of adc_record: four recordings of SECONDS/4 each (default SECONDS 64) and a short
# one, with the simulated inputs 0 and 1 on the counter pattern and the other core kept busy
# by a plain busy loop. Checks every file sample by sample (adcrecord_check), the last one
# against the module's own sample count, and reports the module's overruns and the
# program's CPU time.
#
#   bench/adcrecord/adcrecord_soak.sh [SECONDS] [BIN_DIR]
#
# BIN_DIR holds adc_record, libqusbapi.so and adcrecord_check (default build/release/bin).
# KEEP=1 keeps the run's files.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-64}
bin=$(cd "${2:-$here/../../build/release/bin}" && pwd)
. "$here/../fixed_env.sh"
work=$(bench_workdir adcrecord_soak)
busy=""
prog=""
cleanup() {
  if [ -n "$busy" ]; then kill "$busy" 2>/dev/null || true; fi
  if [ -n "$prog" ]; then kill "$prog" 2>/dev/null || true; fi
  if [ "${KEEP:-0}" = 1 ]; then echo "files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

cat > "$work/sim.toml" <<TOML
[[module]]
reset_state = true
[[module.input]]
channel = 0
kind = "counter"
start = 0
[[module.input]]
channel = 1
kind = "counter"
start = 20000
TOML

# CPU seconds (user + system) the process has used so far.
cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"; }

mkdir "$work/run"
mkfifo "$work/keys"
( while :; do :; done ) &
busy=$!
echo "adc_record soak: 4 x $((seconds / 4)) s + 0.4 s of recording, other core busy (pid $busy)"

cd "$work/run"
M24SIM_CONFIG="$work/sim.toml" M24SIM_STATE_DIR="$work/state" M24SIM_REPORT="$work/report.txt" \
  "$bin/adc_record" < "$work/keys" > "$work/out.txt" 2> "$work/err.txt" &
prog=$!
exec 3> "$work/keys"
for _ in $(seq 100); do grep -q '\[Esc\] - exit' "$work/out.txt" && break; sleep 0.1; done

cpu0=$(cpu "$prog")
for length in $((seconds / 4)) $((seconds / 4)) $((seconds / 4)) $((seconds / 4)) 0.4; do
  printf a >&3
  sleep "$length"
  printf a >&3
  sleep 0.5
done
cpu1=$(cpu "$prog")
printf '\033' >&3
exec 3>&-
wait "$prog" || true
prog=""
kill "$busy" 2>/dev/null || true
busy=""

recorded=$(awk -v s="$seconds" 'BEGIN { printf "%.1f", 4 * int(s / 4) + 0.4 }')
echo "program CPU while recording: ${cpu1}-${cpu0} s over about ${recorded} s of recording:" \
  "$(awk -v a="$cpu0" -v b="$cpu1" -v r="$recorded" 'BEGIN { printf "%.2f %% of one core", 100 * (b - a) / r }')"
echo "messages: $(grep -c '^ADC: ' "$work/out.txt") lines, $(grep -c 'ADC: data' "$work/out.txt") blocks," \
  "other: $(grep '^ADC: ' "$work/out.txt" | grep -v 'data\.\.\.\|ADC started\|ADC stopped' | sort | uniq -c | tr '\n' ' ')"
if [ -s "$work/err.txt" ]; then echo "standard error:"; cat "$work/err.txt"; fi
tail -n 1 "$work/out.txt"
cd "$work/run"
"$bin/adcrecord_check" --report "$work/report.txt" adc001.dat adc002.dat adc003.dat adc004.dat adc005.dat
