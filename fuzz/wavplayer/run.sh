#!/usr/bin/env bash
# Builds the WAV loader fuzzer with clang (libFuzzer, ASan, UBSan) and runs it.
#   fuzz/wavplayer/run.sh [seconds=60] [work dir=build/fuzz-wav]
# New inputs go to <work dir>/corpus; the committed seeds in fuzz/wavplayer/corpus are
# read only. With COVERAGE=1 it also builds a coverage binary, replays both corpora and
# prints the line coverage of the loader sources. Exit 77 when clang++ is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
work=${2:-$root/build/fuzz-wav}
cxx=${CLANGXX:-clang++}
command -v "$cxx" >/dev/null || { echo "clang++ not found: fuzzing skipped"; exit 77; }
mkdir -p "$work/corpus"
sources=("$root/wavplayer/src/outblock.cpp" "$root/wavplayer/src/resampler.cpp" "$root/wavplayer/src/wavfile.cpp" "$here/fuzz_wav.cpp" "$here/crt_posix.cpp")
flags=(-std=c++17 -g -O1 -I"$root/wavplayer/include" -I"$root/platform/include")
"$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  "${sources[@]}" -o "$work/fuzz_wav"
"$work/fuzz_wav" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$work/corpus" "$here/corpus"
if [ "${COVERAGE:-0}" = 1 ]; then
  "$cxx" "${flags[@]}" -fsanitize=fuzzer -fprofile-instr-generate -fcoverage-mapping \
    "${sources[@]}" -o "$work/fuzz_wav_cov"
  LLVM_PROFILE_FILE="$work/cov.profraw" "$work/fuzz_wav_cov" -runs=0 "$work/corpus" "$here/corpus" >/dev/null 2>&1
  llvm-profdata merge -sparse "$work/cov.profraw" -o "$work/cov.profdata"
  llvm-cov report "$work/fuzz_wav_cov" -instr-profile="$work/cov.profdata" \
    "$root/wavplayer/src/resampler.cpp" "$root/wavplayer/src/wavfile.cpp"
fi
