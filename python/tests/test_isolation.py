"""The m24sim fixture isolates tests that run at the same time (pytest -n 2)."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def intervals(path):
    begin, end = {}, {}
    with open(path) as f:
        for line in f:
            what, value, t = line.split()
            (begin if what == "begin" else end)[value] = float(t)
    return begin, end


@pytest.mark.parametrize("case", ["test_programs", "test_in_process"])
def test_two_tests_at_once(tmp_path, case):
    log = tmp_path / "log.txt"
    paths = [os.path.dirname(HERE)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, M24_ISOLATION_LOG=str(log), PYTHONDONTWRITEBYTECODE="1", PYTHONPATH=os.pathsep.join(paths))
    cases = os.path.join(HERE, "isolation_cases.py") + "::" + case
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-n", "2", "-p", "m24.pytest_plugin",
                        "-p", "no:cacheprovider", "--basetemp", str(tmp_path / "base"), cases],
                       cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0 and "2 passed" in r.stdout, r.stdout + r.stderr
    begin, end = intervals(log)
    assert len(begin) == 2 and len(end) == 2
    # they really ran at the same time
    assert max(begin.values()) < min(end.values())


def test_the_runners_environment_stays_out(tmp_path):
    """The simulated library's variables, the fault shim's and the locale of the shell that
    runs the tests reach neither the C library in a test's process nor its programs."""
    log = tmp_path / "log.txt"
    paths = [os.path.dirname(HERE)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, M24_ISOLATION_LOG=str(log), PYTHONDONTWRITEBYTECODE="1", PYTHONPATH=os.pathsep.join(paths),
               M24SIM_TIMELINE="/nonexistent-m24/timeline.json", M24SIM_CONFIG="/nonexistent-m24/sim.toml",
               E2E_EVENT_FAIL_AT="1", LANG="ru_RU.CP1251", LC_CTYPE="ru_RU.CP1251", LC_ALL="C", M24_OTHER="kept")
    cases = os.path.join(HERE, "isolation_cases.py") + "::test_environment_is_the_tests_own"
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "m24.pytest_plugin", "-p", "no:cacheprovider",
                        "--basetemp", str(tmp_path / "base"), cases],
                       cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0 and "1 passed" in r.stdout, r.stdout + r.stderr
