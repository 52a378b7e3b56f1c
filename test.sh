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
ctest --preset "$preset" -j"$(nproc)" --timeout 600
