"""The bridge's status-returning interface for :class:`corvane_tools.Sensor`.

Every export comes from ``corvane``'s interface table (``corvane._export``),
declared there once; none is a fatal-report form. Each call checks the
bridge's per-thread failure slot as the module's bindings do (MemoryError
for an allocation failure).

The log sink: while at least one ``Sensor`` is open, the bridge's log goes
line by line to the ``logging`` logger ``corvane.bridge`` instead of standard
output (process-wide: ``SmartRay`` objects' lines too, for that time).
SR_API's threads call the sink; each call takes the interpreter lock.
"""
from __future__ import annotations

import ctypes
import logging
import threading
from typing import Any, Callable, Dict, List, Optional

import corvane

__all__ = ["call", "status_name", "status_text", "STATUS", "PLANE", "FLAG", "LogRoute",
           "capture_lines", "RecordInfo", "Counters"]

STATUS: Dict[str, int] = {name[len("STATUS_"):]: value for name, value in corvane._STATUSES.items()}
PLANE: Dict[str, int] = {name[len("PLANE_"):]: value for name, value in corvane._PLANES.items()}
FLAG: Dict[str, int] = {name[len("RECORD_"):]: value for name, value in corvane._RECORD_FLAGS.items()}
_STATUS_NAMES = {value: name for name, value in STATUS.items()}

RecordInfo = corvane._RecordInfo
Counters = corvane._SensorCounters

_functions: Dict[str, Callable[..., Any]] = {}
_functions_lock = threading.Lock()


def call(name: str, *args: Any) -> Any:
    """Export `name` of the table, called with `args`."""
    function = _functions.get(name)
    if function is None:
        with _functions_lock:
            function = _functions.get(name)
            if function is None:
                function = _functions[name] = corvane._export(name)
    return function(*args)


def status_name(status: int) -> Optional[str]:
    """The bridge's name of one of its own statuses ("TIMED_OUT"), else None."""
    return _STATUS_NAMES.get(status)


def status_text(status: int) -> str:
    """SR_API's (or the bridge's) text for a status, "" when it has none."""
    buffer = ctypes.create_string_buffer(1024)
    length = call("veltrane_status_text", status, buffer, len(buffer))
    if length < 0:
        return ""
    if length >= len(buffer):
        buffer = ctypes.create_string_buffer(length + 1)
        call("veltrane_status_text", status, buffer, len(buffer))
    return buffer.value.decode("utf-8", "replace")


# ---- the log -----------------------------------------------------------------

bridge_logger = logging.getLogger("corvane.bridge")
# Quiet unless the application configures logging: without a handler of its
# own, logging's last resort would print warnings on standard error.
logging.getLogger("corvane").addHandler(logging.NullHandler())

_FATAL = b"FATAL: "
_WARN = b"WARN: "

# Lines logged by one thread while it is registered here (a connect's model
# line); only the sink (SR_API's or a caller's thread) and that thread touch
# a list, under the lock.
_captures: Dict[int, List[str]] = {}
_captures_lock = threading.Lock()


def _sink(context: Optional[int], line: Optional[bytes], length: int) -> None:
    # Runs on whichever thread logs, with the interpreter lock taken by
    # ctypes; it must not raise into the C caller.
    try:
        data = line or b""
        if data.startswith(_FATAL):
            level = logging.ERROR
        elif data.startswith(_WARN):
            level = logging.WARNING
        else:
            level = logging.DEBUG
        captured = _captures.get(threading.get_ident()) if _captures else None
        if captured is not None or bridge_logger.isEnabledFor(level):
            text = data.decode("utf-8", "replace")
            if captured is not None:
                with _captures_lock:
                    captured.append(text)
            bridge_logger.log(level, "%s", text)
    except BaseException:  # a KeyboardInterrupt landing here must not cross into C
        pass


_sink_function = corvane._LogSink(_sink)  # kept alive while the bridge may call it


class LogRoute:
    """Counts the open sensors; the sink is set while the count is above 0."""

    _lock = threading.Lock()
    _users = 0

    @classmethod
    def acquire(cls) -> None:
        with cls._lock:
            if cls._users == 0:
                call("veltrane_set_log_sink", _sink_function, None)
            cls._users += 1

    @classmethod
    def release(cls) -> None:
        with cls._lock:
            cls._users -= 1
            if cls._users == 0:
                call("veltrane_set_log_sink", corvane._LogSink(), None)  # null: back to standard output


class capture_lines:
    """While active, the lines the calling thread logs are also kept in
    ``lines`` (the sink must be set)."""

    def __init__(self) -> None:
        self.lines: List[str] = []

    def __enter__(self) -> "capture_lines":
        with _captures_lock:
            _captures[threading.get_ident()] = self.lines
        return self

    def __exit__(self, *exc: object) -> None:
        with _captures_lock:
            _captures.pop(threading.get_ident(), None)
