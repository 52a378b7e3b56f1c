#!/usr/bin/env bash
# The m24 command as installed: `m24 -- <program>` ends m24's own options; a program's help
# (`m24 help <program>`, `m24 <program> --help` or `-h`) is printed without starting the
# program, for every program; unknown names are refused.
#   m24_command.sh <build-dir> [cmake]     (the programs and the help texts built)
set -euo pipefail
build=$1
cmake=${2:-cmake}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Nothing of the runner's simulator, fault-shim or locale settings: a fixed environment.
for name in $(compgen -v M24SIM_) $(compgen -v E2E_) $(compgen -v LC_); do unset "$name"; done
unset LANG LANGUAGE LD_LIBRARY_PATH
export LC_ALL=C.UTF-8
export M24SIM_STATE_DIR=$work/state
export M24SIM_TRACE=$work/trace.txt

fail() { echo "m24_command: $*" >&2; exit 1; }

for component in Runtime Library; do  # the programs, and the libraries they run on
  "$cmake" --install "$build" --prefix "$work/prefix" --component $component >/dev/null
done
m24=$work/prefix/bin/m24
mkdir "$work/run" && cd "$work/run"

# Help instead of the program: adc_record, started, would delete this recording (and then
# wait for keys: the time limit ends it).
printf 'earlier recording' >adc001.dat
for ask in "--help" "-h"; do
  timeout 60 "$m24" adc_record "$ask" </dev/null >help.txt || fail "m24 adc_record $ask: exit status $?"
  [ -f adc001.dat ] || fail "m24 adc_record $ask started adc_record: adc001.dat is gone"
  [ ! -e "$M24SIM_TRACE" ] || fail "m24 adc_record $ask opened the device library"
  grep -qx 'SYNOPSIS' help.txt && grep -qx '    m24 adc_record' help.txt && grep -qx 'KEYS' help.txt &&
    grep -qx '    Esc' help.txt || { cat help.txt >&2; fail "m24 adc_record $ask: not the synopsis and keys"; }
done
"$m24" help adc_record >help-word.txt
cmp -s help.txt help-word.txt || fail "m24 help adc_record differs from m24 adc_record --help"

# Every program has its help: the name line, the synopsis naming it, its options.
for program in $("$m24" --list); do
  timeout 60 "$m24" "$program" --help </dev/null >"help-$program.txt" || fail "m24 $program --help: exit status $?"
  head -n1 "help-$program.txt" | grep -q "^$program - " || fail "m24 $program --help: first line $(head -n1 "help-$program.txt")"
  grep -q "^    m24 $program" "help-$program.txt" && grep -qx 'OPTIONS' "help-$program.txt" ||
    fail "m24 $program --help: no synopsis or options"
  ! grep -q '[*\\]' "help-$program.txt" || fail "m24 $program --help: markup left: $(grep '[*\\]' "help-$program.txt")"
done
[ ! -e "$M24SIM_TRACE" ] || fail "a help started a program"

# `--` ends m24's options; the program runs with the arguments after its name.
"$m24" -- desc_dump >dump.txt
grep -qx 'Done.' dump.txt || fail "m24 -- desc_dump did not run desc_dump"
"$m24" -- dac_level -v 1.5 -2.5 >dac.txt
grep -q '^Connected to M610' dac.txt || fail "m24 -- dac_level -v 1.5 -2.5: $(cat dac.txt)"
# An option after the program's first argument is the program's own.
"$m24" dac_level -n 1 --help >dac-help.txt
grep -q '^Invalid sample value for channel 1' dac-help.txt || fail "m24 dac_level -n 1 --help: $(cat dac-help.txt)"

# Refusals: status 2 and a message on standard error.
refused() {  # refused <expected message> <arguments...>
  local expected=$1 status=0
  shift
  "$m24" "$@" >out.txt 2>err.txt || status=$?
  [ "$status" -eq 2 ] || fail "m24 $*: exit status $status, expected 2"
  grep -qF -- "$expected" err.txt || fail "m24 $*: '$(cat err.txt)', expected '$expected'"
}
refused "m24: no program named 'nosuch' (m24 --list shows them)" help nosuch
refused "m24: no program named '--help' (m24 --list shows them)" -- --help
refused "m24: no program named '../../bin/sh' (m24 --list shows them)" help ../../bin/sh
refused "Usage: m24 [--] <program> [arguments]" --
refused "m24: unknown option '--bogus'" --bogus
"$m24" help >usage.txt && grep -q '^Usage: m24' usage.txt || fail "m24 help without a program: no usage"

echo "m24_command: help, -- and refusals are fine for $("$m24" --list | wc -l) programs"
