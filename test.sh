#!/usr/bin/env bash
# Builds and runs the whole test suite. ./test.sh [release|debug|asan|tsan]
set -euo pipefail
cd "$(dirname "$0")"
preset=${1:-release}
scripts/deps.sh
cmake --preset "$preset" -DM24_WERROR=ON >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"
ctest --preset "$preset" -j"$(nproc)" --timeout 600
