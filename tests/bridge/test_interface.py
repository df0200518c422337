"""The shared library exports exactly the functions of its public header."""

import pathlib
import re
import shutil
import subprocess

import pytest

import veltrane_ctypes

HEADER = pathlib.Path(__file__).resolve().parents[2] / "bridge" / "include" / "veltrane.h"


def header_functions():
    text = HEADER.read_text()
    return set(re.findall(r"^VELTRANE_API\s+[^;(]*?\b(\w+)\s*\(", text, re.M))


def test_header_declares_the_exports_of_the_interface_table():
    # The types are compared in tests/binding/test_interface_table.py.
    names = header_functions()
    assert {"veltrane_take_last_error", "veltrane_sensor_cancel_waits"} <= names
    assert names == set(veltrane_ctypes.EXPORTS)


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_library_exports_exactly_the_header_functions(sim):
    path = veltrane_ctypes.library_path(sim)
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], check=True,
                         capture_output=True, text=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if len(line.split()) == 3}
    assert exported == header_functions()
