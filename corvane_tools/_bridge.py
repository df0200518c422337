"""The bridge's status-returning interface for :class:`corvane_tools.Sensor`.

Every export comes from ``corvane``'s interface table (``corvane._export``),
declared there once; none is a fatal-report form. Each call checks the
bridge's per-thread failure slot as the module's bindings do (MemoryError
for an allocation failure).

The log sink: while at least one ``Sensor`` is open, the bridge's log goes
line by line to the ``logging`` logger ``corvane.bridge`` instead of standard
output (process-wide: ``SmartRay`` objects' lines too, for that time).
SR_API's threads call the sink; a Python sink takes the interpreter lock for
every line. So the lines go to Python only while ``logging`` would keep them
(a handler for their level): otherwise a sink in C drops them, or passes on
only the warnings and fatal reports. Which one is set is looked at again when
a Sensor opens and at each step of its waits (``LogRoute.refresh``), so a
script that configures logging later gets the lines from then on.
"""
from __future__ import annotations

import _thread
import ctypes
import logging
import threading
import time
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

_FATAL = corvane._LOG_FATAL_PREFIX
_WARN = corvane._LOG_WARNING_PREFIX

# Lines logged by one thread while it is registered here (a connect's model
# line); only the sink (SR_API's or a caller's thread) and that thread touch
# a list, under the lock.
_captures: Dict[int, List[str]] = {}
_captures_lock = threading.Lock()


# Whether the main thread runs the sink (inside a bridge call that logs).
_main_in_sink = False


def _interrupt_main_after_sink() -> None:
    # Raises the Ctrl-C again in the main thread once it has left the sink
    # (and so the bridge call, when it next runs Python code).
    while _main_in_sink:
        time.sleep(0.001)
    _thread.interrupt_main()


def _sink(context: Optional[int], line: Optional[bytes], length: int) -> None:
    # Runs on whichever thread logs, with the interpreter lock taken by
    # ctypes; it must not raise into the C caller.
    global _main_in_sink
    on_main = threading.current_thread() is threading.main_thread()
    if on_main:
        _main_in_sink = True
    try:
        _deliver_line(line)
    except KeyboardInterrupt:
        # ctypes drops what a callback raises: a Ctrl-C that lands here
        # would be lost, and the wait after the call would run its time-out.
        threading.Thread(target=_interrupt_main_after_sink, daemon=True).start()
    except BaseException:
        pass
    finally:
        if on_main:
            _main_in_sink = False


def _deliver_line(line: Optional[bytes]) -> None:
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


# Kept alive while the bridge may call it. It looks `_sink` up at each line,
# so that the sink can be watched.
_sink_function = corvane._LogSink(lambda context, line, length: _sink(context, line, length))
_python_sink_address = ctypes.cast(_sink_function, ctypes.c_void_p).value
_drop_function = corvane._LogSink(corvane._C_LOG_SINKS["drop"])
_alerts_function = corvane._LogSink(corvane._C_LOG_SINKS["alerts"])


def _kept(level: int) -> bool:
    """Whether logging would hand a line of the bridge at `level` to a
    handler that may keep it (as Logger.callHandlers picks them). Filters
    are not judged: a handler with one counts as keeping."""
    if not bridge_logger.isEnabledFor(level):
        return False
    logger: Optional[logging.Logger] = bridge_logger
    found = False
    while logger is not None:
        for handler in logger.handlers:
            found = True
            if type(handler) is not logging.NullHandler and level >= handler.level:
                return True
        if not logger.propagate:
            break
        logger = logger.parent
    last = logging.lastResort
    return not found and last is not None and level >= last.level


def _wanted_route() -> str:
    """ "python" (every line to the logger), "alerts" (only the warnings and
    fatal reports) or "drop"."""
    if _captures or _kept(logging.DEBUG):
        return "python"
    if _kept(logging.WARNING) or _kept(logging.ERROR):
        return "alerts"
    return "drop"


class LogRoute:
    """Counts the open sensors; a sink is set while the count is above 0."""

    _lock = threading.Lock()
    _users = 0
    _route: Optional[str] = None  # the sink set, None while the log goes to standard output

    @classmethod
    def acquire(cls) -> None:
        with cls._lock:
            cls._users += 1
            cls._set_locked(_wanted_route())

    @classmethod
    def release(cls) -> None:
        with cls._lock:
            cls._users -= 1
            if cls._users == 0:
                cls._set_locked(None)

    @classmethod
    def refresh(cls) -> None:
        """Sets the sink that logging's present configuration wants; cheap
        when it is set already."""
        route = _wanted_route()
        if route != cls._route:
            with cls._lock:
                if cls._users > 0:
                    cls._set_locked(_wanted_route())

    @classmethod
    def _set_locked(cls, route: Optional[str]) -> None:
        if route == cls._route:
            return
        # The setter waits for the calls of the sink it replaces (ctypes
        # releases the interpreter lock meanwhile).
        if route is None:
            call("veltrane_set_log_sink", corvane._LogSink(), None)  # null: back to standard output
        elif route == "python":
            call("veltrane_set_log_sink", _sink_function, None)
        elif route == "alerts":
            call("veltrane_set_log_sink", _alerts_function, _python_sink_address)
        else:
            call("veltrane_set_log_sink", _drop_function, None)
        cls._route = route


class capture_lines:
    """While active, the lines the calling thread logs are also kept in
    ``lines`` (the sink must be set)."""

    def __init__(self) -> None:
        self.lines: List[str] = []

    def __enter__(self) -> "capture_lines":
        with _captures_lock:
            _captures[threading.get_ident()] = self.lines
        LogRoute.refresh()  # every line to Python meanwhile
        return self

    def __exit__(self, *exc: object) -> None:
        with _captures_lock:
            _captures.pop(threading.get_ident(), None)
        LogRoute.refresh()
