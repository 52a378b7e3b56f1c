#!/usr/bin/env bash
# Chaos soak: COUNT seeded fault schedules (default 1000) from seed FIRST (default 1), JOBS
# side by side (default 2), over the six streaming programs of BIN_DIR (default
# build/release/bin). Prints every violation with its seed, schedule and replay command as it
# is found, then the figures by program and by fault kind; every run's result goes to
# chaos-results.jsonl in the current directory. Ends with status 1 when any run broke a rule.
#
#   bench/chaos/chaos_soak.sh [COUNT] [JOBS] [BIN_DIR] [FIRST]
#
# Run it as root for full disks (small tmpfs mounts in a mount namespace of the run's own);
# otherwise they become file-size limits, and the figures say so.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
count=${1:-1000}
jobs=${2:-2}
bin=${3:-$here/../../build/release/bin}
first=${4:-1}
exec python3 "$here/chaos.py" --bin "$bin" --first "$first" --count "$count" --jobs "$jobs" \
  --results chaos-results.jsonl
