"""The package as installed: by CMake (what the Debian package takes) and by pip into a
virtual environment, offline. pytest finds the m24sim fixture through the entry point."""
import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)

USER_TEST = '''
import m24

def test_installed(m24sim):
    assert m24.__file__.startswith(%r)
    assert "Done." in m24sim.run("desc_dump").stdout
    with m24sim.open() as module:
        assert module.info.model == 610
'''


def run_user_test(python, where, tmp_path, env, extra=()):
    """Runs a test using m24sim with ``python``, from a folder outside the source tree."""
    folder = tmp_path / "user"
    folder.mkdir(exist_ok=True)
    (folder / "test_user.py").write_text(USER_TEST % str(where))
    r = subprocess.run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider", *extra, "test_user.py"],
                       cwd=folder, env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0 and "1 passed" in r.stdout, r.stdout + r.stderr


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(extra)
    return env


@pytest.fixture
def build_dir():
    build = os.environ.get("M24_BUILD_DIR")
    if not build:
        pytest.skip("M24_BUILD_DIR (the CMake build folder) is not set: ctest sets it")
    return build


def test_cmake_install_rule(build_dir, tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build_dir, "--component", "Python", "--prefix", str(prefix)],
                   check=True, capture_output=True)
    site = prefix / "lib" / "python3" / "dist-packages"
    names = sorted(os.listdir(site))
    assert names == ["m24", "m24-1.0.0.egg-info"]
    assert not any(n == "__pycache__" or not n.endswith(".py") for n in os.listdir(site / "m24"))
    env = clean_env(PYTHONPATH=str(site))
    run_user_test(sys.executable, site / "m24", tmp_path, env)
    # loaded by name on top of the entry point, the plugin is still loaded once
    run_user_test(sys.executable, site / "m24", tmp_path, env, ["-p", "m24.pytest_plugin"])


def test_pip_install_into_a_virtual_environment(tmp_path):
    # pip builds in the folder it is given: a copy keeps the source tree clean
    source = tmp_path / "source"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    r = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", str(source)],
                       env=clean_env(), capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    site = subprocess.run([python, "-c", "import m24, os; print(os.path.dirname(m24.__file__))"], cwd=tmp_path,
                          env=clean_env(), capture_output=True, text=True, check=True).stdout.strip()
    assert site.startswith(str(venv))
    run_user_test(python, site, tmp_path, clean_env())
