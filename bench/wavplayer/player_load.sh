#!/usr/bin/env bash
# The WAV player with the other core kept busy by a plain loop at normal priority: plays a
# generated 16-bit stereo file (SECONDS long at 44100 Hz, default 10) ROUNDS times (default
# 5) and prints, per round, the module's played frames and underruns and whether the player
# itself reported underruns. A player that keeps its writes queued far enough ahead shows 0
# underruns in every round.
#
#   bench/wavplayer/player_load.sh [SECONDS] [ROUNDS] [BIN_DIR]
#
# BIN_DIR holds m610-wav-player and libqusbapi.so (default build/release/bin). KEEP=1 keeps
# the run's files. STALL_US sets the simulator's engine_stall_us (default 0: the module keeps
# wall time strictly, so a stall of its own engine thread also counts).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-10}
rounds=${2:-5}
bin=$(cd "${3:-$here/../../build/release/bin}" && pwd)
. "$here/../fixed_env.sh"
work=$(bench_workdir player_load)
busy=""
cleanup() {
  if [ -n "$busy" ]; then kill "$busy" 2>/dev/null || true; fi
  if [ "${KEEP:-0}" = 1 ]; then echo "files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

python3 - "$work/tone.wav" "$seconds" <<'PY'
import math, struct, sys, wave
path, seconds = sys.argv[1], float(sys.argv[2])
frames = int(44100 * seconds)
with wave.open(path, "wb") as w:
    w.setnchannels(2)
    w.setsampwidth(2)
    w.setframerate(44100)
    w.writeframes(b"".join(struct.pack("<hh", int(12000 * math.sin(2 * math.pi * 440 * i / 44100)),
                                       int(-12000 * math.sin(2 * math.pi * 660 * i / 44100)))
                           for i in range(frames)))
PY
printf 'engine_stall_us = %s\n[[module]]\nslot = 0\n' "${STALL_US:-0}" > "$work/sim.toml"

( while :; do :; done ) &
busy=$!
echo "player under load: ${rounds} x ${seconds} s, other core busy (pid $busy), load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$rounds"); do
  rm -f "$work/report.txt"
  env M24SIM_CONFIG="$work/sim.toml" M24SIM_STATE_DIR="$work/state" M24SIM_REPORT="$work/report.txt" \
    "$bin/m610-wav-player" "$work/tone.wav" < /dev/null > "$work/out.txt" 2> "$work/err.txt" || true
  frames=$(sed -n 's/^dac_frames=//p' "$work/report.txt")
  underruns=$(sed -n 's/^dac_underruns=//p' "$work/report.txt")
  told=$(grep -c underrun "$work/out.txt" || true)
  echo "round $round: dac_frames=${frames:-?} dac_underruns=${underruns:-?} player lines on underruns: $told"
  if [ -s "$work/err.txt" ]; then echo "standard error:"; cat "$work/err.txt"; fi
done
kill "$busy" 2>/dev/null || true
busy=""
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
