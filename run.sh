#!/usr/bin/env bash
# Builds the programs and runs one against the simulated module, in the folder you are in:
#   ./run.sh [program] [arguments]      (default: desc_dump)
# e.g. ./run.sh dac_level -v 1.5 -2.5, or ./run.sh adc_record (its recordings land here).
# Builds the ten programs and the libraries they need (not the tests or benchmarks) in
# build/release, which ./test.sh shares.
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
build=$root/build/release
stamp=$build/.programs-built
programs=(desc_dump dac_level flash_edit ttl_speed adc_record repeater edge_detect
          m610-wav-player sine_out M24_Clock)
prog=${1:-desc_dump}
[ $# -gt 0 ] && shift
case " ${programs[*]} " in
  *" $prog "*) ;;
  *) echo "run.sh: no program named '$prog'; the programs: ${programs[*]}" >&2; exit 2 ;;
esac

"$root/scripts/deps.sh" --programs
# Configured only when the folder is new (or was configured before it had the `programs`
# target); the build reruns CMake by itself when a CMakeLists.txt changed.
if [ ! -f "$build/CMakeCache.txt" ] || ! grep -q '^programs:' "$build/Makefile" 2>/dev/null; then
  echo "Configuring build/release ..."
  log=$(mktemp)
  if ! (cd "$root" && cmake --preset release -DM24_WERROR=ON -DBUILD_TESTING=OFF) >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
  rm -f "$stamp"
  building="Building the programs (first time: about 1 min on two cores) ..."
fi
# The stamp is the time the last good build began: when no file of the tree is newer, the
# programs are up to date and the build is not even asked (it costs seconds on a busy
# machine).
if [ -f "$stamp" ] && [ -x "$build/bin/$prog" ] && [ ! "$build/CMakeCache.txt" -nt "$stamp" ] &&
   [ -z "$(find "$root" \( -path "$root/build" -o -path "$root/.git" \) -prune -o -newer "$stamp" -print -quit)" ]; then
  echo "The programs are up to date."
else
  echo "${building:-Building the programs ...}"
  touch "$stamp.new"
  cmake --build "$build" -j"$(nproc)" --target programs
  mv "$stamp.new" "$stamp"
fi

# Keys typed while it built are dropped, so that they do not reach the program.
if [ -t 0 ]; then
  perl -MPOSIX -e 'POSIX::tcflush(0, POSIX::TCIFLUSH())' || true
fi
echo "Running $prog ..."
exec "$build/bin/$prog" "$@"
