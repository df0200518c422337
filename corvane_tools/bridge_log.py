"""Keeping the bridge's console log out of the way.

The bridge writes its progress lines from C++ to the process's standard
output (file descriptor 1), also from SR_API's threads. A command that prints
a summary table wants those lines elsewhere: ``BridgeLog`` points descriptor
1 at a temporary file while the bridge works and restores it afterwards, so
that the log can still be read (``text``) or shown on failure.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import tempfile
from typing import Optional

__all__ = ["BridgeLog"]


def _flush_c_stdio() -> None:
    # C++ streams synchronised with C stdio leave unfinished lines (the wait's
    # dots) in C's stdout buffer; flush it before descriptor 1 changes.
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or None)
        libc.fflush(None)
    except (OSError, AttributeError, TypeError):
        pass


class BridgeLog:
    """Context manager that captures descriptor 1 unless ``show`` is true.

    With ``show`` true it changes nothing and the log appears as it is
    written. Nested use is fine; each level restores what it found.
    """

    def __init__(self, show: bool = False):
        self.show = show
        self._saved_fd: Optional[int] = None
        self._file = None
        self._text = ""

    def __enter__(self) -> "BridgeLog":
        if self.show:
            return self
        sys.stdout.flush()
        _flush_c_stdio()
        self._file = tempfile.TemporaryFile(mode="w+b")
        self._saved_fd = os.dup(1)
        os.dup2(self._file.fileno(), 1)
        return self

    def __exit__(self, *exc) -> None:
        if self._saved_fd is None:
            return
        sys.stdout.flush()
        _flush_c_stdio()
        os.dup2(self._saved_fd, 1)
        os.close(self._saved_fd)
        self._saved_fd = None
        self._file.seek(0)
        self._text = self._file.read().decode("utf-8", errors="replace")
        self._file.close()
        self._file = None

    @property
    def text(self) -> str:
        """What the bridge wrote while captured (complete after the block)."""
        if self._file is not None:
            sys.stdout.flush()
            _flush_c_stdio()
            self._file.seek(0)
            data = self._file.read()
            self._file.seek(0, os.SEEK_END)
            return data.decode("utf-8", errors="replace")
        return self._text
