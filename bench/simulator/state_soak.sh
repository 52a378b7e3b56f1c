#!/usr/bin/env bash
# Kill soak of the simulated module's persisted state: runs flash_edit writes (one byte, or
# the whole flash erased or zeroed) and kills each with SIGKILL at a random moment of its
# run, until KILLS writers (default 300) were killed while still running (a writer that
# ended before its moment counts as a run, not a kill). After every run it reads the whole
# flash back through the library (flash_edit d) and checks it: the state file must read
# whole, and the flash must hold either the value before the write or the value after it.
#
#   bench/simulator/state_soak.sh [KILLS] [BIN_DIR]
#
# BIN_DIR holds flash_edit and libqusbapi.so (default build/release/bin); copy them away
# first when that build may be relinked meanwhile. KEEP=1 keeps the run's files. Prints:
# runs, writers killed while running, state files checked, damaged files, runs whose flash
# was neither before nor after, temporary files left by killed writers, and those still
# there after the next open.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kills=${1:-300}
bin=$(cd "${2:-$here/../../build/release/bin}" && pwd)
. "$here/../fixed_env.sh"
work=$(bench_workdir state_soak)
cleanup() {
  if [ "${KEEP:-0}" = 1 ]; then echo "files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

unset M24SIM_CONFIG M24SIM_TRACE M24SIM_REPORT
export M24SIM_STATE_DIR="$work/state"
state="$M24SIM_STATE_DIR/slot000-610A0001.state"

# The flash as the library shows it: 512 hex bytes, one per line.
dump() {
  "$bin/flash_edit" d </dev/null 2>"$work/dump.err" | sed -n 's/^\[[0-9A-F]*\]//p' | tr ' ' '\n' | sed '/^$/d'
}

# Sleeps without starting a process (a `sleep` costs milliseconds on a loaded machine): a
# read with a time-out on a pipe that never delivers.
exec {never}<> <(:)
pause() { read -r -t "$1" -u "$never" _ || true; }

"$bin/flash_edit" e </dev/null >/dev/null
mapfile -t model < <(dump)
[ "${#model[@]}" = 512 ] || { echo "cannot read the flash back"; exit 1; }

# How long a write runs, so that the kill moments spread over the whole run.
start=$(date +%s%N)
for _ in 1 2 3 4 5; do "$bin/flash_edit" w 0 FF </dev/null >/dev/null; done
run_us=$(( ($(date +%s%N) - start) / 5000 ))
echo "state soak: until $kills kills, a write runs about $((run_us / 1000)) ms, state in $M24SIM_STATE_DIR"

runs=0 killed=0 checked=0 damaged=0 wrong=0 left=0 remaining=0
for ((i = 1; killed < kills && i <= kills * 10; i++)); do
  runs=$i
  case $((RANDOM % 4)) in
    0) args=(e) fill=FF ;;
    1) args=(z) fill=00 ;;
    *) off=$((RANDOM % 512)); val=$(printf %02X $((RANDOM % 256))); args=(w "$(printf %X "$off")" "$val"); fill="" ;;
  esac
  "$bin/flash_edit" "${args[@]}" </dev/null >/dev/null 2>&1 &
  pid=$!
  delay=$(( (RANDOM * 32768 + RANDOM) % (run_us + 1) ))
  pause "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
  kill -KILL "$pid" 2>/dev/null || true
  status=0
  wait "$pid" 2>/dev/null || status=$?
  [ "$status" = 137 ] && killed=$((killed + 1))
  left=$((left + $(find "$M24SIM_STATE_DIR" -name '*.tmp.*' | wc -l)))

  checked=$((checked + 1))
  mapfile -t now < <(dump)
  remaining=$((remaining + $(find "$M24SIM_STATE_DIR" -name '*.tmp.*' | wc -l)))
  if [ "${#now[@]}" != 512 ]; then
    damaged=$((damaged + 1))
    echo "kill $i (${args[*]}): the flash cannot be read: $(head -c 300 "$work/dump.err")"
    cp "$state" "$work/damaged.$i" 2>/dev/null || true
    rm -f "$state"
    "$bin/flash_edit" e </dev/null >/dev/null
    mapfile -t model < <(dump)
    continue
  fi
  # Old or new, all of it: the one byte written, or the whole fill.
  after=("${model[@]}")
  if [ -n "$fill" ]; then
    for ((j = 0; j < 512; j++)); do after[j]=$fill; done
  else
    after[off]=$val
  fi
  if [ "${now[*]}" != "${model[*]}" ] && [ "${now[*]}" != "${after[*]}" ]; then
    wrong=$((wrong + 1))
    echo "kill $i (${args[*]}): the flash is neither the state before the write nor after it"
  fi
  model=("${now[@]}")
done

echo "runs=$runs killed_while_running=$killed state_files_checked=$checked damaged=$damaged" \
     "neither_old_nor_new=$wrong temp_files_left_by_kills=$left temp_files_after_next_open=$remaining"
[ "$killed" -ge "$kills" ] && [ "$damaged" = 0 ] && [ "$wrong" = 0 ] && [ "$remaining" = 0 ]
