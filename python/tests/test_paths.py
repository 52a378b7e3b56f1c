"""Where the package looks for libm24 and for the suite's programs."""
import os

import pytest

from m24 import _paths


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """A source tree with the package in python/m24 and four build folders."""
    package = tmp_path / "src" / "python" / "m24"
    package.mkdir(parents=True)
    (tmp_path / "src" / "CMakePresets.json").write_text("{}")
    for preset in ("asan", "debug", "release", "mine"):
        bin_dir = tmp_path / "src" / "build" / preset / "bin"
        bin_dir.mkdir(parents=True)
        (bin_dir / "libm24.so.1").write_text("")
        (bin_dir / "desc_dump").write_text("")
    monkeypatch.setattr(_paths, "_PACKAGE", str(package))
    monkeypatch.setattr(_paths, "LIBRARY_NAMES", ["libm24.so.1"])
    monkeypatch.delenv("M24_LIBRARY", raising=False)
    monkeypatch.delenv("M24_BIN_DIR", raising=False)
    return tmp_path / "src"


def test_library_order(tree, monkeypatch):
    found = _paths.library_candidates()
    builds = [os.path.relpath(p, tree) for p in found if p.startswith(str(tree))]
    assert builds == ["build/%s/bin/libm24.so.1" % p for p in ("release", "debug", "mine", "asan")]
    assert found[-1] == "libm24.so.1"  # then the system's loader
    (tree / "python" / "m24" / "libm24.so.1").write_text("")
    assert _paths.library_candidates()[0] == str(tree / "python" / "m24" / "libm24.so.1")
    monkeypatch.setenv("M24_LIBRARY", "/opt/x/libm24.so.1")
    assert _paths.library_candidates() == ["/opt/x/libm24.so.1"]


def test_program_order(tree, tmp_path, monkeypatch):
    assert _paths.find_program("desc_dump") == str(tree / "build" / "release" / "bin" / "desc_dump")
    mine = tmp_path / "mine"
    mine.mkdir()
    (mine / "desc_dump").write_text("")
    monkeypatch.setenv("M24_BIN_DIR", str(mine))
    assert _paths.find_program("desc_dump") == str(mine / "desc_dump")
    debug = tree / "build" / "debug" / "bin"
    assert _paths.find_program("desc_dump", bin_dir=str(debug)) == str(debug / "desc_dump")
    with pytest.raises(FileNotFoundError):
        _paths.find_program("no_such_program_anywhere")
    with pytest.raises(FileNotFoundError):
        _paths.find_program(str(mine / "missing"))
