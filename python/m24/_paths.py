"""Where the C library and the suite's programs are.

The library: ``M24_LIBRARY`` (a path), then beside this package, then the build tree's
``bin`` folder when the package is used from the source tree, then the system's library
path. The programs: ``M24_BIN_DIR``, then the folder of ``M24_LIBRARY``, then the build
tree, then the ``PATH``.
"""
import ctypes.util
import os
import shutil
import sys

__all__ = ["library_candidates", "find_program"]

_PACKAGE = os.path.dirname(os.path.abspath(__file__))

if sys.platform == "win32":
    LIBRARY_NAMES = ["m24.dll"]
elif sys.platform == "darwin":
    LIBRARY_NAMES = ["libm24.1.dylib", "libm24.dylib"]
else:
    LIBRARY_NAMES = ["libm24.so.1", "libm24.so"]


def build_bin_dirs():
    """The build tree's program folders, when this package lies in the source tree
    (``<source>/python/m24``): release builds first, the sanitizer builds last."""
    root = os.path.dirname(os.path.dirname(_PACKAGE))
    build = os.path.join(root, "build")
    if not (os.path.isfile(os.path.join(root, "CMakePresets.json")) and os.path.isdir(build)):
        return []
    names = sorted(os.listdir(build))
    order = {"release": 0, "debug": 1, "asan": 8, "tsan": 9}
    names.sort(key=lambda n: order.get(n, 5))
    return [os.path.join(build, n, "bin") for n in names if os.path.isdir(os.path.join(build, n, "bin"))]


def library_candidates():
    """Paths (or names for the system's loader) to try, in order."""
    env = os.environ.get("M24_LIBRARY")
    if env:
        return [env]
    found = []
    for folder in [_PACKAGE] + build_bin_dirs():
        found += [os.path.join(folder, n) for n in LIBRARY_NAMES if os.path.exists(os.path.join(folder, n))]
    system = ctypes.util.find_library("m24")
    if system:
        found.append(system)
    found += [n for n in LIBRARY_NAMES if n not in found]
    return found


def find_program(name, bin_dir=None):
    """The path of program ``name``: ``name`` itself when it holds a folder, else the
    suite's program of that name (``bin_dir``, ``M24_BIN_DIR``, the folder of
    ``M24_LIBRARY``, the build tree, the ``PATH``)."""
    name = os.fspath(name)
    if os.sep in name or (os.altsep and os.altsep in name):
        if not os.path.isfile(name):
            raise FileNotFoundError("no program %s" % name)
        return os.path.abspath(name)
    folders = [bin_dir, os.environ.get("M24_BIN_DIR")]
    if os.environ.get("M24_LIBRARY"):
        folders.append(os.path.dirname(os.path.abspath(os.environ["M24_LIBRARY"])))
    folders += build_bin_dirs()
    exe = name + ".exe" if sys.platform == "win32" and not name.endswith(".exe") else name
    for folder in folders:
        if folder and os.path.isfile(os.path.join(folder, exe)):
            return os.path.join(folder, exe)
    found = shutil.which(name)
    if found:
        return found
    raise FileNotFoundError("program %s not found (looked in M24_BIN_DIR, the build tree and PATH)" % name)
