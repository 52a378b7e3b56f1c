#!/usr/bin/env bash
# Builds the tools and runs desc_dump against the simulated M610 module.
# Any other program of the suite runs the same way: ./run.sh <program> [arguments]
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" >/dev/null
prog=${1:-desc_dump}
[ $# -gt 0 ] && shift
exec build/release/bin/"$prog" "$@"
