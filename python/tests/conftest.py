"""The package's tests decide their own environment. What the shell that runs them holds for
the simulated library (M24SIM_*: configuration, state, trace, report, timeline) or for the
tests' fault shim (E2E_*) is cleared before any test, so that neither the C library opened in
this process nor a program a test runs sees it; and the locale is fixed, so that a program's
texts come out the same under any locale of the runner."""
import os

for _name in [n for n in os.environ if n.startswith(("M24SIM_", "E2E_", "LC_"))] + ["LANG", "LANGUAGE"]:
    os.environ.pop(_name, None)
os.environ["LC_ALL"] = "C.UTF-8"
