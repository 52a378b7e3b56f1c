# Sourced by the benchmark and soak scripts before they run anything: the runner's settings
# of the simulated library and of the tests' fault shim (M24SIM_*, E2E_*) are cleared, so that
# a call trace, timeline, report or configuration left set in the shell neither slows nor
# changes a run (each script sets what it needs), and the locale is fixed, so that the
# programs' texts and the figures printed and parsed by the scripts are the same everywhere.
#
#   . "$here/../fixed_env.sh"
for name in $(compgen -v M24SIM_) $(compgen -v E2E_); do unset "$name"; done
unset LANG LANGUAGE $(compgen -v LC_)
export LC_ALL=C.UTF-8

# bench_workdir NAME: a new folder NAME.XXXXXX in the temporary folder (TMPDIR, else /tmp).
bench_workdir() { mktemp -d -t "$1.XXXXXX"; }
