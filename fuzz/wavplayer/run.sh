#!/usr/bin/env bash
# Builds the WAV loader fuzzer with clang (libFuzzer, ASan, UBSan) and runs it.
#   fuzz/wavplayer/run.sh [seconds=60] [work dir=build/fuzz-wav]
# New inputs go to <work dir>/corpus, which later runs start from; the committed seeds in
# fuzz/wavplayer/corpus are read only. SEED=N makes libFuzzer start from that seed rather than
# one of its own; FRESH_CORPUS=1 puts the new inputs in a temporary folder removed at the end,
# so that the run starts from the committed seeds alone. CTest's wavplayer_fuzz sets both:
# every run of the suite fuzzes the same way, whatever earlier runs found. A failing input
# goes to <work dir>/crash-*, and the seed is printed. With COVERAGE=1 it also builds a
# coverage binary, replays both corpora and prints the line coverage of the loader sources.
# Exit 77 when clang++ is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
work=${2:-$root/build/fuzz-wav}
cxx=${CLANGXX:-clang++}
command -v "$cxx" >/dev/null || { echo "clang++ not found: fuzzing skipped"; exit 77; }
mkdir -p "$work"
corpus=$work/corpus
if [ "${FRESH_CORPUS:-0}" = 1 ]; then
  corpus=$(mktemp -d -t fuzz-wav-corpus.XXXXXX)
  trap 'rm -rf "$corpus"' EXIT
fi
mkdir -p "$corpus"
seed=()
if [ -n "${SEED:-}" ]; then seed=(-seed="$SEED"); fi
src=$root/wavplayer/src
sources=("$src/outblock.cpp" "$src/wavfile.cpp" "$src/resampler.cpp" "$src/resampler_frames.cpp"
         "$src/resampler_scalar.cpp" "$src/resampler_vector.cpp" "$src/resampler_dispatch.cpp"
         "$here/fuzz_wav.cpp" "$here/crt_posix.cpp")
flags=(-std=c++17 -g -O1 -I"$root/wavplayer/include" -I"$root/platform/include")
# The resampler's instruction-set files, on x86 only, each compiled with its own flags as
# the CMake build compiles them; the dispatch is told which are in.
sets=()
case "$("$cxx" -dumpmachine)" in
  x86_64*|i?86*) sets=(sse2 avx2 avx512) ;;
esac
declare -A setFlags=([sse2]="-msse2" [avx2]="-mavx2" [avx512]="-mavx512f -mavx512bw")
for set in "${sets[@]}"; do flags+=("-DM24_RESAMPLER_${set^^}"); done

# build <output> <sanitizer and instrumentation flags...>
build() {
  local out=$1 objects=() set
  shift
  for set in "${sets[@]}"; do
    # shellcheck disable=SC2086  # the set's flags are separate words
    "$cxx" "${flags[@]}" "$@" ${setFlags[$set]} -c "$src/resampler_$set.cpp" -o "$out.$set.o"
    objects+=("$out.$set.o")
  done
  "$cxx" "${flags[@]}" "$@" "${sources[@]}" "${objects[@]}" -o "$out"
}

build "$work/fuzz_wav" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
# A finding exits 1: the fuzzer's own default, 77, is this script's "skipped".
"$work/fuzz_wav" "${seed[@]}" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  -error_exitcode=1 -artifact_prefix="$work/" -print_final_stats=1 "$corpus" "$here/corpus"
if [ "${COVERAGE:-0}" = 1 ]; then
  build "$work/fuzz_wav_cov" -fsanitize=fuzzer -fprofile-instr-generate -fcoverage-mapping
  LLVM_PROFILE_FILE="$work/cov.profraw" "$work/fuzz_wav_cov" -runs=0 "$corpus" "$here/corpus" >/dev/null 2>&1
  llvm-profdata merge -sparse "$work/cov.profraw" -o "$work/cov.profdata"
  llvm-cov report "$work/fuzz_wav_cov" -instr-profile="$work/cov.profdata" \
    "$src"/resampler*.cpp "$src/wavfile.cpp"
fi
