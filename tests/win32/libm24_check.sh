#!/bin/sh
# Runs libm24_check.exe under Wine with the simulated modules of libm24_check.toml, a fresh
# state folder (the user flash persists there) and a report file of its own.
#   libm24_check.sh <Wine loader> <libm24_check.exe> <libm24_check.toml>
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
M24SIM_CONFIG=$3 M24SIM_STATE_DIR=$dir/state M24SIM_REPORT=$dir/report.txt "$1" "$2" "$dir/report.txt"
