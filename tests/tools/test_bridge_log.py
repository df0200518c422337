"""Capturing what native code writes to descriptor 1."""
import ctypes
import ctypes.util
import os

import pytest

from corvane_tools.bridge_log import BridgeLog

libc = ctypes.CDLL(ctypes.util.find_library("c"))


def _native_write(text):
    # Through C stdio, without flushing: like the bridge's unfinished lines.
    libc.printf(b"%s", text.encode())


def test_captured_text_stays_off_stdout_and_is_kept(capfd):
    with BridgeLog() as log:
        _native_write("line one\n")
        os.write(1, b"raw write\n")
        _native_write("dots...")
        assert "line one" in log.text  # readable while captured
    print("summary")

    out, _ = capfd.readouterr()
    assert out == "summary\n"
    assert log.text == "line one\nraw write\ndots..."


def test_shown_log_passes_through(capfd):
    with BridgeLog(show=True) as log:
        _native_write("visible\n")
        libc.fflush(None)
    out, _ = capfd.readouterr()
    assert out == "visible\n" and log.text == ""


def test_descriptor_restored_after_an_exception(capfd):
    with pytest.raises(RuntimeError):
        with BridgeLog():
            _native_write("before the failure")
            raise RuntimeError("boom")
    print("after")
    out, _ = capfd.readouterr()
    assert out == "after\n"
