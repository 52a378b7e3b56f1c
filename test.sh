#!/usr/bin/env bash
# Builds everything (programs, tests, benchmarks) and runs the whole test suite.
#   ./test.sh [release|debug|asan|tsan]
set -euo pipefail
cd "$(dirname "$0")"
preset=${1:-release}
scripts/deps.sh
echo "Configuring build/$preset ..."
cmake --preset "$preset" -DM24_WERROR=ON -DBUILD_TESTING=ON >/dev/null
echo "Building build/$preset ..."
cmake --build --preset "$preset" -j"$(nproc)"
echo "Testing build/$preset ..."
# Most tests wait on the simulated module's clock rather than compute: two per core keep the
# cores busy (the suites take about half the time) and stay within every test's time-outs.
ctest --preset "$preset" -j"$(( $(nproc) * 2 ))" --timeout 600
