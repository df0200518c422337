"""A progress bar on standard error while the command waits for images.

tqdm draws it when it is installed (it is a dependency of the package); a
plain bar stands in otherwise. Either shows only on a terminal, so that logs
and pipes get no control characters.
"""
from __future__ import annotations

import sys
from typing import Any, Optional, TextIO

__all__ = ["progress_bar"]


class _PlainBar:
    def __init__(self, total: int, description: str, stream: TextIO, enabled: bool):
        self.total, self.done = total, 0
        self.description, self.stream, self.enabled = description, stream, enabled
        self._draw()

    def _draw(self) -> None:
        if not self.enabled:
            return
        width = 30
        filled = width * self.done // max(self.total, 1)
        self.stream.write(f"\r{self.description}: [{'#' * filled}{' ' * (width - filled)}] "
                          f"{self.done}/{self.total}")
        self.stream.flush()

    def update(self, n: int = 1) -> None:
        self.done += n
        self._draw()

    def close(self) -> None:
        if self.enabled:
            self.stream.write("\n")
            self.stream.flush()
            self.enabled = False

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def progress_bar(total: int, description: str = "images", stream: Optional[TextIO] = None,
                 enabled: Optional[bool] = None, unit: str = "image") -> Any:
    """A context manager with ``update(n)``; shown when `enabled` (default: on a
    terminal and for more than one item)."""
    stream = stream if stream is not None else sys.stderr
    if enabled is None:
        enabled = total > 1 and hasattr(stream, "isatty") and stream.isatty()
    try:
        from tqdm import tqdm
    except ImportError:
        return _PlainBar(total, description, stream, enabled)
    return tqdm(total=total, desc=description, unit=unit, file=stream,
                disable=not enabled, leave=False, mininterval=0)
