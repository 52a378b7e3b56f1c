#!/usr/bin/env bash
# The Windows check: devaccess and every program built for 32-bit Windows with MinGW-w64
# (warnings are errors), the simulated device library built as Qusbapi.dll, and the
# end-to-end tests of desc_dump, dac_level and flash_edit run on them under Wine.
#   scripts/win32.sh [windows build folder] [host build folder for the test runner]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --win32
win=$(realpath -m "${1:-build/win32}")
host=$(realpath -m "${2:-build/win32-host}")

cmake --preset win32 -B "$win" >/dev/null
cmake --build "$win" -j"$(nproc)"

# The tests themselves run on this machine: the harness starts each .exe under Wine.
cmake -S . -B "$host" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DM24_WERROR=ON -DM24_BUILD_BENCH=OFF \
  -DM24_WIN32_BIN_DIR="$win/bin" >/dev/null
cmake --build "$host" -j"$(nproc)" --target wine_e2e_test
ctest --test-dir "$host" -L wine -j"$(nproc)" --output-on-failure --timeout 300
