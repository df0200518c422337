"""Python driver for SmartRay 3D laser line-profile sensors.

Importing the module loads the bridge library ``Veltrane_x64`` (``Veltrane``
under a 32-bit interpreter): on Windows by its bare name, elsewhere as
``libVeltrane_x64.so`` (``.dylib`` on macOS) from the loader's search path,
else from ``corvane.libs/`` beside this module.  An OSError ends the import
when neither is found.

Errors reach scripts in three ways:

- ``SmartRayException``: a bridge call returned a non-zero status code.
- ``SmartRayFatalError`` (an OSError): the bridge hit a fatal error (a failed
  checked vendor call, an acquisition time-out, an error message from the
  sensor).  The bridge has then stopped and disconnected the acquiring
  sensors and shut the vendor library down; the process goes on, and a new
  ``SmartRay`` object starts afresh.
- ``MemoryError``: the bridge ran out of memory.

Every call into the bridge releases the interpreter lock while it runs.
"""

import ctypes
from typing import Any, Callable, Dict, Optional, Tuple

import numpy
import numpy.typing

__version__: str

# A foreign function of the loaded library (ctypes' function pointer type).
_ForeignFunction = Callable[..., Any]

class SmartRayException(Exception):
    """A bridge call returned a non-zero status ("SmartRay Exception: <code>")."""

    error_code: Any
    """The status code as given, an int when raised by a bridge call."""

    def __init__(self, error_code: int) -> None: ...

class SmartRayFatalError(OSError):
    """The bridge's fatal-error report; str() is its "FATAL: ..." text.

    Not a SmartRayException: no status code comes with it."""

def _sr_err_checker(err_code: int) -> None:
    """Raise SmartRayException(err_code) unless err_code is 0."""

_lib: ctypes.CDLL
"""The loaded bridge library.  The bindings below are its foreign functions,
one per export, named with a leading underscore (``_sensor_connect``)."""

# The prototype table: argtypes and restype of each binding.  Status bindings
# pass their result through _sr_err_checker (None or SmartRayException).
_sensor_manager_create: _ForeignFunction
_free_sensor_manager: _ForeignFunction
_set_median_filter_kernel_size: _ForeignFunction
_set_smoothing_filter_level: _ForeignFunction
_sensor_create: _ForeignFunction
_sensor_connect: _ForeignFunction
_sensor_try_connect: _ForeignFunction
_sensor_disconnect: _ForeignFunction
_sensor_load_calibration_data_from_device: _ForeignFunction
_sensor_load_parameters_from_file: _ForeignFunction
_sensor_configure_3d_image_acquisition: _ForeignFunction
_sensor_apply_parameter_set: _ForeignFunction
_sensor_set_gain: _ForeignFunction
_sensor_get_exposure_time: _ForeignFunction
_sensor_set_exposure_time: _ForeignFunction
_sensor_set_data_trigger_external_trigger_parameters: _ForeignFunction
_sensor_enable_meta_data_export: _ForeignFunction
_sensor_get_roi: _ForeignFunction
_sensor_set_roi: _ForeignFunction
_sensor_set_tilt_correction_pitch: _ForeignFunction
_sensor_start_acquisition: _ForeignFunction
_sensor_stop_acquisition: _ForeignFunction
_sensor_wait_for_acquisition_cycle: _ForeignFunction
_sensor_get_maximum_scan_rate: _ForeignFunction
_sensor_allocate_last_image_data: _ForeignFunction
_deallocate_sensor_image_data: _ForeignFunction
_sensor_clear_image_data: _ForeignFunction
_sensor_get_last_image_data: _ForeignFunction
_get_full_image_size: _ForeignFunction
_allocate_profile_raw_data_buffer: _ForeignFunction
_free_profile_raw_data_buffer: _ForeignFunction
_fill_profile_raw_data: _ForeignFunction
_allocate_zmap_raw_data_buffer: _ForeignFunction
_free_zmap_raw_data_buffer: _ForeignFunction
_fill_zmap_raw_data: _ForeignFunction
_veltrane_sensor_cancel_waits: _ForeignFunction

_veltrane_take_last_error: _ForeignFunction

_VELTRANE_ERROR_NONE: int
_VELTRANE_ERROR_FATAL: int
_VELTRANE_ERROR_NO_MEMORY: int
_VELTRANE_ERROR_ENDED: int
_FAILURE_TEXT_SIZE: int
_ENDED_TEXT: str
"""How the text of a wait that ended early (no fatal report) begins."""

_STATUSES: Dict[str, int]
"""The bridge's statuses of the status-returning interface by name ("STATUS_OK", ...)."""
_PLANES: Dict[str, int]
"""Record planes by name ("PLANE_PROFILE", ...)."""
_RECORD_FLAGS: Dict[str, int]
"""Record info flags by name ("RECORD_COMPLETE", ...)."""

_EXPORTS: Tuple[Tuple[str, Tuple[Any, ...], Any, bool, int], ...]
"""The interface table: name, argument types, result type, failure check, binding."""

class _RecordInfo(ctypes.Structure):
    """veltrane_record_info; set ``size`` to ctypes.sizeof before a call."""

    size: int
    flags: int
    sequence: int
    completion: int
    first_packet_ns: int
    last_packet_ns: int
    width: int
    height: int
    image_type: int
    assigned_profiles: int
    packets: int
    meta_data_size: int
    zmap_vertical_resolution: float
    zmap_horizontal_resolution: float
    transport_resolution: float
    origin_x: int
    origin_y: int
    reserved: int
    plane_values: ctypes.Array[ctypes.c_int64]

class _SensorCounters(ctypes.Structure):
    """veltrane_sensor_counters; set ``size`` to ctypes.sizeof before a call."""

    size: int
    records_stored: int
    packets: int
    profiles: int
    records_completed: int
    records_dropped: int
    packets_dropped: int
    error_messages: int
    last_sequence: int
    last_completed_sequence: int
    waits_running: int
    connections_lost: int

_LogSink: Callable[..., Any]
"""The log sink's function type: (context, line, length) -> None."""

_LOG_FATAL_PREFIX: bytes
_LOG_WARNING_PREFIX: bytes
_C_LOG_SINKS: Dict[str, int]
"""Addresses of log sinks in C that run without the interpreter lock:
``drop`` drops every line, ``alerts`` passes only the fatal reports and
warnings on to the sink whose address is its context."""

def _wait_interruptibly(sensor: Any, function: Callable[..., Any], *arguments: Any) -> Any:
    """function(*arguments), a wait on ``sensor`` that Ctrl-C on the main thread ends."""

def _export(name: str, library: Optional[ctypes.CDLL] = None, check: bool = True) -> Any:
    """A foreign function of its own for any export of the interface table
    (``_EXPORTS``: every export of veltrane.h with its C types), made with
    ``library[name]``; with ``check``, bridge failures raise as for the
    bindings.  KeyError for a name not in the table."""

class SmartRay:
    """One sensor.

    The object creates a sensor manager and one sensor in the bridge; nothing
    is connected until ``connect``.  The road of one image: ``connect``,
    ``prepare_acquisition``, ``start_acquisition``, ``wait_for_acquisition``,
    ``fetch_image``, ``stop_acquisition``; at the end ``disconnect``.

    Lifetime: the vendor library and the sensor registry exist once per
    process.  The bridge frees them with a manager, which would also destroy
    the sensors of other live objects; so the manager is freed only when the
    last live SmartRay object goes.  An object that goes while others live
    disconnects its sensor and drops its stored images at once; its manager
    is freed together with the last object's.

    The median kernel and the smoothing level are process-wide: setting them
    through one object changes the filtering of every sensor.

    Arguments: ``name``, ``ip_addr`` and ``config_file`` must be exactly str
    (or None, which then fails at the encoding with TypeError; a NUL inside
    raises ValueError); ``degree`` must be a real number (int or float, no
    text); every int parameter is passed on unchanged, but one outside its
    C type (``port``: 0 to 65535, the others: signed 32 bits) raises
    OverflowError before any bridge call.
    """

    ImageTypeProfile: int  # 0: profile images
    ImageTypeZMap: int  # 4: height maps

    SmoothingLevelMinimal: int  # 0
    SmoothingLevelLight: int  # 1
    SmoothingLevelMedium: int  # 2
    SmoothingLevelStrong: int  # 3
    SmoothingLevelMaximum: int  # 4

    DataTriggerExternalTriggerDirectionForward: int  # 0
    DataTriggerExternalTriggerDirectionBackward: int  # 1
    DataTriggerExternalTriggerDirectionBoth: int  # 2

    _manager: Optional[int]
    _sensor: Optional[int]
    _image_buffer: Optional[ctypes.Array[ctypes.c_ushort]]
    _image_type: int

    def __init__(self, name: str, index: int = 0, ip_addr: str = "192.168.178.200", port: int = 40) -> None:
        """Create the manager and the sensor (name and address Latin-1 encoded); does not connect.

        The address is only a name for the virtual sensor."""

    def set_median_filter_kernel_size(self, x: int, y: int) -> None:
        """Median kernel for images arriving from now on, for every sensor of the process."""

    def set_smoothing_filter_level(self, level: int) -> None:
        """Smoothing level (SmoothingLevel*) for images arriving from now on, for every sensor."""

    def connect(self, timeout: int = 60) -> None:
        """Connect within int(timeout); SmartRayException with the vendor's status on failure."""

    def configure_acquisition(self, sample_count: int, image_type: int = 0) -> None:
        """Set image type and profile count and send the parameter set (the image type
        that fetch_image uses is set by prepare_acquisition only)."""

    def enable_gain(self, gain: int) -> None: ...
    def disable_gain(self) -> None: ...

    def get_exposure_time(self, index: int) -> int:
        """Exposure time number ``index``; AssertionError on a non-zero return code."""

    def set_exposure_time(self, index: int, value: int) -> None:
        """AssertionError on a non-zero return code."""

    def get_roi(self) -> Tuple[int, int, int, int]:
        """(origin_x, width, origin_y, height), in this order."""

    def set_roi(self, origin_x: int, width: int, origin_y: int, height: int) -> None:
        """AssertionError unless origin_x >= 0, width > 0, origin_y >= 0, height > 0."""

    def set_tilt_correction_pitch(self, degree: float) -> None: ...

    def set_data_trigger_external_trigger_parameters(
        self, trigger_divider: int, trigger_delay: int, trigger_direction: int
    ) -> None:
        """trigger_direction: DataTriggerExternalTriggerDirection*."""

    def prepare_acquisition(self, config_file: str, sample_count: int, image_type: int = 0) -> None:
        """Load the calibration and the parameter-set file (UTF-8 path), set image type and
        profile count, send the parameter set, and record the image type for fetch_image."""

    def prepare_profile_acquisition(self, config_file: str, profile_count: int) -> None:
        """prepare_acquisition for profile images."""

    def start_acquisition(self) -> None: ...
    def stop_acquisition(self) -> None: ...

    def wait_for_acquisition(
        self, expected_image_count: int = 1, acquisition_timeout_ms: int = 15000, acquisition_step_timeout_ms: int = 100
    ) -> None:
        """Block until the store holds expected_image_count images and that one, counted
        from the oldest, is complete.  Images of earlier acquisitions count until
        clear_image_data_cache.  A time-out raises SmartRayFatalError."""

    def _prepare_image_buffer(self, width: int, height: int) -> None: ...

    def fetch_image(self) -> numpy.typing.NDArray[numpy.uint16]:
        """The newest complete image, uint16, shape (profiles, width).

        The array is a view on the object's buffer: the next fetch of an image of
        the same size overwrites it (copy it to keep it).  ValueError when no image
        is complete or no image type was prepared; AssertionError (not under -O)
        when the record lacks the prepared type's plane."""

    def clear_image_data_cache(self) -> None:
        """Drop the sensor's stored images."""

    def disconnect(self) -> None: ...
    def __del__(self) -> None: ...
