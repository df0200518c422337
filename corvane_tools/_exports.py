"""The bridge exports that ``corvane`` leaves unbound, as function objects of
``corvane``'s interface table.

Each checks the bridge's per-thread failure report after the call as the
bound exports do: a failure that went through the bridge's fatal-error report
raises ``corvane.SmartRayFatalError`` with the "FATAL: ..." text, a lack of
memory raises MemoryError.
"""
from __future__ import annotations

from typing import Any, Callable

__all__ = ["prepare_point_clouds_acquisition", "point_cloud_acquisition",
           "save_last_point_cloud_acquisition", "last_point_cloud_save_errno",
           "full_image_count", "stop_after_failure"]

_functions: dict = {}


def _corvane():
    import corvane  # imported late: the library loads only when first needed
    return corvane


def _export(name: str) -> Callable[..., Any]:
    def call(*args):
        function = _functions.get(name)
        if function is None:
            function = _functions[name] = _corvane()._export(name)
        return function(*args)
    call.__name__ = name
    return call


_prepare = _export("sensor_prepare_point_clouds_acquisition")
_acquire = _export("sensor_point_clound_acquisition")
_save = _export("sensor_save_last_point_clound_acquisition")
_save_errno = _export("veltrane_sensor_last_point_cloud_save_errno")
_count = _export("sensor_get_full_image_count")


def prepare_point_clouds_acquisition(sensor_handle: int, file_base_name: bytes,
                                     transport_resolution: float,
                                     include_invalid_points: bool,
                                     timeout_ms: int, step_ms: int) -> None:
    _prepare(sensor_handle, file_base_name, transport_resolution, include_invalid_points,
             False, timeout_ms, step_ms)


def point_cloud_acquisition(sensor_handle: int) -> None:
    """The bridge's wait for the point cloud's profiles; on the main thread
    Ctrl-C ends it at once (KeyboardInterrupt, no fatal report), as it ends
    ``SmartRay.wait_for_acquisition``."""
    _corvane()._wait_interruptibly(sensor_handle, _acquire, sensor_handle)


def save_last_point_cloud_acquisition(sensor_handle: int) -> None:
    """The bridge's save: it logs " Failed!" for a point cloud that it could
    not write, and returns all the same (see last_point_cloud_save_errno)."""
    _save(sensor_handle)


def last_point_cloud_save_errno(sensor_handle: int) -> int:
    """0 when the sensor's last save wrote its whole file, else the errno of
    its first failed open, write or close."""
    return int(_save_errno(sensor_handle))


def full_image_count(sensor_handle: int) -> int:
    return int(_count(sensor_handle))


def stop_after_failure(sensor, error: BaseException) -> None:
    """Stop the acquisition of a sensor whose series failed with `error`.

    After a fatal report the bridge has already stopped every sensor and shut
    SR_API down, so a stop would only report a second failure; after any
    other failure, a wait that ended early without a report ("ENDED: ...":
    cancelled, connection lost) included, the stop is tried and its own
    failure dropped, so that the first error is the one reported.
    """
    corvane = _corvane()
    fatal = getattr(corvane, "SmartRayFatalError", ())
    if isinstance(error, fatal) and not str(error).startswith(corvane._ENDED_TEXT):
        return
    try:
        sensor.stop_acquisition()
    except Exception:
        pass
