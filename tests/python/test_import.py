"""Module initialisation: the interpreter version check, sub-interpreters, a quiet import."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import velquindb_tolvet

MISMATCH = ("Python version mismatch: module was compiled for Python 3.12, but the interpreter "
            "version is incompatible: {}.")


def test_module_imports():
    assert velquindb_tolvet.__name__ == "velquindb_tolvet"


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=60, env=dict(os.environ))


# The interpreter keeps its version text in one static buffer; the child
# overwrites it before importing, so the module's check sees the faked text.
FAKE_VERSION = """
    import ctypes
    get_version = ctypes.pythonapi.Py_GetVersion
    get_version.restype = ctypes.c_void_p
    fake = {version!r}.encode() + b"\\0"
    ctypes.memmove(get_version(), fake, len(fake))
    try:
        import velquindb_tolvet
    except ImportError as error:
        print("ImportError:", error)
    else:
        print("loaded", velquindb_tolvet.__doc__)
"""


@pytest.mark.parametrize("version,loads", [
    ("3.11.9 (main, Apr  2 2024, 08:25:04) [GCC 12.2.0]", False),
    ("3.13.0 (main, Oct  7 2024, 05:02:14) [GCC 12.2.0]", False),
    ("3.120.0 (main) [GCC 12.2.0]", False),
    ("3.1 (main) [GCC 12.2.0]", False),
    ("3.12.1 (main, May  9 2024, 07:36:11) [GCC 12.2.0]", True),
    ("3.12.9+ (heads/3.12:abc, Jan  1 2025) [Clang 17]", True),
])
def test_version_check_at_import(version, loads):
    result = run_python(FAKE_VERSION.format(version=version))
    assert result.returncode == 0, result.stderr
    if loads:
        assert result.stdout.strip() == "loaded Pybind11 bindings for VelquinDB"
    else:
        assert result.stdout.strip() == "ImportError: " + MISMATCH.format(version)


def test_sub_interpreters_are_refused():
    result = run_python("""
        import _xxsubinterpreters as interpreters
        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, "import velquindb_tolvet")
        except interpreters.RunFailedError as error:
            print(error)
    """)
    assert "ImportError" in result.stdout
    assert "does not support loading in subinterpreters" in result.stdout


def test_import_opens_no_thread_and_no_file():
    result = run_python("""
        import os
        def snapshot():
            return len(os.listdir("/proc/self/task")), sorted(os.listdir("/proc/self/fd"))
        before = snapshot()
        import velquindb_tolvet
        print(before == snapshot())
    """)
    assert result.stdout.strip() == "True", result.stderr


def test_init_function_is_the_only_exported_symbol():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", velquindb_tolvet.__file__],
                             capture_output=True, text=True, timeout=60, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_velquindb_tolvet"]
