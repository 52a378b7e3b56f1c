"""The examples under python/examples run as the README shows them."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples")


def python_env():
    package = os.path.dirname(HERE)
    paths = [package] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PYTHONPATH=os.pathsep.join(paths))


def test_plot_inputs_draws_both_inputs(tmp_path):
    out = tmp_path / "plot.png"
    r = subprocess.run([sys.executable, os.path.join(EXAMPLES, "plot_inputs.py"), "--simulate", str(out)],
                       env=python_env(), cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "100000 frames, 0 samples lost in 0 holes" in r.stdout
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and out.stat().st_size > 10000


def test_the_users_own_program_is_tested_with_the_fixture(tmp_path):
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "m24.pytest_plugin", "-p", "no:cacheprovider",
                        "--basetemp", str(tmp_path / "base"), os.path.join(EXAMPLES, "test_my_program.py")],
                       env=python_env(), cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0 and "2 passed" in r.stdout, r.stdout + r.stderr
