"""The bridge exports that ``corvane`` leaves unbound, bound with ctypes.

After each call the bridge's per-thread failure report is read
(``veltrane_take_last_error``; every export clears it when it starts): a
failure that went through the bridge's fatal-error report raises
``corvane.SmartRayFatalError`` with the "FATAL: ..." text, a lack of memory
raises MemoryError, exactly as for the bound exports.
"""
from __future__ import annotations

import ctypes
from typing import Any, Callable

__all__ = ["prepare_point_clouds_acquisition", "point_cloud_acquisition",
           "save_last_point_cloud_acquisition", "full_image_count",
           "stop_after_failure"]

_NO_ERROR, _FATAL, _NO_MEMORY = 0, 1, 2
_ERROR_TEXT_SIZE = 4096

_functions: dict = {}


def _corvane():
    import corvane  # imported late: the library loads only when first needed
    return corvane


def _take_last_error(lib) -> tuple:
    take = _functions.get("veltrane_take_last_error")
    if take is None:
        # lib[name] makes a function object of our own, so the argument types
        # set here never change what corvane's bindings see.
        take = lib["veltrane_take_last_error"]
        take.argtypes = [ctypes.c_char_p, ctypes.c_int32]
        take.restype = ctypes.c_int32
        _functions["veltrane_take_last_error"] = take
    buffer = ctypes.create_string_buffer(_ERROR_TEXT_SIZE)
    kind = take(buffer, _ERROR_TEXT_SIZE)
    return kind, buffer.value.decode("utf-8", errors="replace")


def _raise_for(kind: int, text: str) -> None:
    if kind == _FATAL:
        raise _corvane().SmartRayFatalError(text)
    if kind == _NO_MEMORY:
        raise MemoryError(text or "the bridge library ran out of memory")
    if kind != _NO_ERROR:
        raise RuntimeError(f"the bridge library reported failure kind {kind}: {text}")


def _export(name: str, argtypes, restype) -> Callable[..., Any]:
    def call(*args):
        lib = _corvane()._lib
        function = _functions.get(name)
        if function is None:
            function = lib[name]
            function.argtypes = argtypes
            function.restype = restype
            _functions[name] = function
        result = function(*args)
        _raise_for(*_take_last_error(lib))
        return result
    call.__name__ = name
    return call


_prepare = _export("sensor_prepare_point_clouds_acquisition",
                   [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_float, ctypes.c_bool,
                    ctypes.c_bool, ctypes.c_int32, ctypes.c_int32], ctypes.c_int32)
_acquire = _export("sensor_point_clound_acquisition", [ctypes.c_void_p], ctypes.c_int32)
_save = _export("sensor_save_last_point_clound_acquisition", [ctypes.c_void_p], ctypes.c_int32)
_count = _export("sensor_get_full_image_count", [ctypes.c_void_p], ctypes.c_int32)


def prepare_point_clouds_acquisition(sensor_handle: int, file_base_name: bytes,
                                     transport_resolution: float,
                                     include_invalid_points: bool,
                                     timeout_ms: int, step_ms: int) -> None:
    _prepare(sensor_handle, file_base_name, transport_resolution, include_invalid_points,
             False, timeout_ms, step_ms)


def point_cloud_acquisition(sensor_handle: int) -> None:
    _acquire(sensor_handle)


def save_last_point_cloud_acquisition(sensor_handle: int) -> None:
    _save(sensor_handle)


def full_image_count(sensor_handle: int) -> int:
    return int(_count(sensor_handle))


def stop_after_failure(sensor, error: BaseException) -> None:
    """Stop the acquisition of a sensor whose series failed with `error`.

    After a fatal error the bridge has already stopped every sensor and shut
    SR_API down, so a stop would only report a second failure; after any
    other failure the stop is tried and its own failure dropped, so that the
    first error is the one reported.
    """
    fatal = getattr(_corvane(), "SmartRayFatalError", ())
    if isinstance(error, fatal):
        return
    try:
        sensor.stop_acquisition()
    except Exception:
        pass
