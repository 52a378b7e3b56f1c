#!/usr/bin/env bash
# Builds the coverage preset (GCC with --coverage), runs the whole suite on it and writes
# the line and branch coverage of the project's own sources (tests, benchmarks and fuzz
# targets left out) with gcovr:
#   build/coverage/report/index.html    one page per file, every line and branch marked
#   build/coverage/report/summary.txt   lines and branches per file
#   scripts/coverage.sh [ctest arguments...]   e.g. -R AdcRecord for some tests only
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL set the build's and the suite's jobs
# (default: one per core, and two tests per core as in ./test.sh).
# The counters are cleared before the run, so the report is that run's alone. A test that
# fails is reported, and the report is written all the same (the exit status is ctest's).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh --coverage
build=build/coverage
report=$build/report
echo "Configuring $build ..."
cmake --preset coverage -DM24_WERROR=ON -DBUILD_TESTING=ON >/dev/null
echo "Building $build ..."
cmake --build --preset coverage -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# Counters left by an earlier run, or by the build itself (test discovery runs the test
# programs), would be added to this run's. The test preset sends the counters of programs
# run under a file-size limit to build/coverage-scratch (M24_COVERAGE_SCRATCH), where the
# limit cannot spoil the real ones; nothing reads them.
find "$build" -name '*.gcda' -delete
rm -rf build/coverage-scratch
echo "Testing $build ..."
status=0
# The fuzzing run is a clang build of its own, which this build does not measure.
ctest --preset coverage -j"${CTEST_PARALLEL_LEVEL:-$(( $(nproc) * 2 ))}" --timeout 600 -E '^wavplayer_fuzz$' "$@" ||
  status=$?
echo "Writing $report ..."
rm -rf "$report"
mkdir -p "$report"
# gcov runs once per object file, in parallel, into coverage.json; the reports are made
# from that file. The filters keep the tree's own sources and drop the tests, the
# benchmarks and the fuzz targets. Left out of the branch counts: the branches gcov finds
# on lines without code (a closing brace, a declaration's clean-up) and those the compiler
# adds for exceptions thrown through every call, which a test cannot aim at.
gcovr --root "$root" --object-directory "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
  --exclude "$root/tests/" --exclude "$root/bench/" --exclude "$root/fuzz/" --exclude "$root/build/" \
  --exclude-directories '.*/CMakeFiles/[0-9][^/]*/' \
  --exclude-unreachable-branches --exclude-throw-branches --json "$report/coverage.json"
from_json=(--root "$root" --add-tracefile "$report/coverage.json")
gcovr "${from_json[@]}" --html-details "$report/index.html" --html-title "M24 tools coverage"
{ gcovr "${from_json[@]}" --txt; echo; gcovr "${from_json[@]}" --txt --branches; } >"$report/summary.txt"
grep '^TOTAL' "$report/summary.txt" | awk 'NR == 1 { print "lines:    " $0 } NR == 2 { print "branches: " $0 }'
echo "Report: $report/index.html, per file: $report/summary.txt"
exit "$status"
