# cython: language_level=3, binding=True, embedsignature=False, always_allow_keywords=True
# cython: annotation_typing=False, autotestdict=False
#
# The Python face of the bridge library Veltrane: the library is loaded through
# ctypes (not linked), its exports are declared once at import, and class
# SmartRay drives one sensor through them.
#
# Typing of arguments: annotations are kept as text only (annotation_typing is
# off), so int parameters pass unconverted; only their range is checked.  The str parameters
# are declared with Cython's C-style `str` as well, which makes Cython refuse
# anything but an exact str or None with its standard TypeError; `degree` is
# declared `double`, which applies the interpreter's float conversion.

from ctypes import c_int as _int, pointer as _pointer, POINTER as _POINTER, cdll as _dll, c_void_p as _pvoid
from ctypes import c_char_p as _c_str, c_bool as _bool, c_ushort as _ushort, c_float as _float, c_int32 as _c_int32
from ctypes import byref as _byref, c_uint16 as _c_uint16, cast as _cast
from ctypes import Structure as _Structure, CFUNCTYPE as _CFUNCTYPE
from ctypes import c_uint32 as _c_uint32, c_int64 as _c_int64, c_uint64 as _c_uint64
from operator import index as _index
from libc.stdint cimport int32_t, uintptr_t
from libc.string cimport memcmp, strlen

cdef extern from "Python.h":
    int PyErr_CheckSignals() except -1
import numpy as _np
from platform import architecture as _arch
from typing import Tuple as _Tuple

import _thread
import os as _os
import sys as _sys
import threading as _threading
include "corvane_version.pxi"  # __version__, from corvane_tools/_version.py through the build


class SmartRayException(Exception):
    def __init__(self, error_code: int):
        message = "SmartRay Exception: %d" % error_code
        Exception.__init__(self, message)
        self.error_code = error_code


def _sr_err_checker(err_code: int):
    if err_code != 0:
        raise SmartRayException(err_code)


# A failure inside the bridge (its fatal-error report, lack of memory, an
# internal error) does not come back as a status: the export returns its
# default and leaves a kind and a text in a per-thread slot.  `_check_bridge_failure`
# is the ctypes errcheck of every binding whose export can fail that way; it
# runs on the calling thread right after the call, so it reads the slot that
# this very call filled.
class SmartRayFatalError(OSError):
    pass


# The failure kinds and the room for the text, as the bridge's header defines
# them.
cdef extern from "veltrane.h":
    enum:
        VELTRANE_ERROR_NONE
        VELTRANE_ERROR_FATAL
        VELTRANE_ERROR_NO_MEMORY
        VELTRANE_ERROR_ENDED
        VELTRANE_ERROR_TEXT_SIZE

_VELTRANE_ERROR_NONE = VELTRANE_ERROR_NONE
_VELTRANE_ERROR_FATAL = VELTRANE_ERROR_FATAL
_VELTRANE_ERROR_NO_MEMORY = VELTRANE_ERROR_NO_MEMORY
_VELTRANE_ERROR_ENDED = VELTRANE_ERROR_ENDED
_FAILURE_TEXT_SIZE = VELTRANE_ERROR_TEXT_SIZE


# The statuses, planes and record flags of the status-returning interface,
# as the bridge's header defines them.
cdef extern from "veltrane.h":
    enum:
        VELTRANE_STATUS_OK
        VELTRANE_STATUS_TIMED_OUT
        VELTRANE_STATUS_SENSOR_ERROR
        VELTRANE_STATUS_STOPPED
        VELTRANE_STATUS_DISCONNECTED
        VELTRANE_STATUS_CONNECTION_LOST
        VELTRANE_STATUS_CANCELLED
        VELTRANE_STATUS_SESSION_ENDED
        VELTRANE_STATUS_NOT_CONNECTED
        VELTRANE_STATUS_ACQUIRING
        VELTRANE_STATUS_NO_RECORD
        VELTRANE_STATUS_RECORD_DROPPED
        VELTRANE_STATUS_RECORD_CLEARED
        VELTRANE_STATUS_INVALID_ARGUMENT
        VELTRANE_STATUS_FAILED
        VELTRANE_PLANE_LIVE_IMAGE
        VELTRANE_PLANE_PROFILE
        VELTRANE_PLANE_INTENSITY
        VELTRANE_PLANE_LASER_LINE_THICKNESS
        VELTRANE_PLANE_ZMAP
        VELTRANE_PLANE_INTENSITY_ZMAP
        VELTRANE_PLANE_LASER_LINE_THICKNESS_ZMAP
        VELTRANE_PLANE_META_DATA
        VELTRANE_PLANE_COUNT
        VELTRANE_RECORD_COMPLETE
        VELTRANE_RECORD_ZMAP_RESOLUTION
        VELTRANE_RECORD_TRANSPORT_RESOLUTION
        VELTRANE_RECORD_ORIGIN

# Status name -> value, plane name -> number, flag name -> bit: the names
# without their VELTRANE_ prefix.
_STATUSES = {
    "STATUS_OK": VELTRANE_STATUS_OK,
    "STATUS_TIMED_OUT": VELTRANE_STATUS_TIMED_OUT,
    "STATUS_SENSOR_ERROR": VELTRANE_STATUS_SENSOR_ERROR,
    "STATUS_STOPPED": VELTRANE_STATUS_STOPPED,
    "STATUS_DISCONNECTED": VELTRANE_STATUS_DISCONNECTED,
    "STATUS_CONNECTION_LOST": VELTRANE_STATUS_CONNECTION_LOST,
    "STATUS_CANCELLED": VELTRANE_STATUS_CANCELLED,
    "STATUS_SESSION_ENDED": VELTRANE_STATUS_SESSION_ENDED,
    "STATUS_NOT_CONNECTED": VELTRANE_STATUS_NOT_CONNECTED,
    "STATUS_ACQUIRING": VELTRANE_STATUS_ACQUIRING,
    "STATUS_NO_RECORD": VELTRANE_STATUS_NO_RECORD,
    "STATUS_RECORD_DROPPED": VELTRANE_STATUS_RECORD_DROPPED,
    "STATUS_RECORD_CLEARED": VELTRANE_STATUS_RECORD_CLEARED,
    "STATUS_INVALID_ARGUMENT": VELTRANE_STATUS_INVALID_ARGUMENT,
    "STATUS_FAILED": VELTRANE_STATUS_FAILED,
}
_PLANES = {
    "PLANE_LIVE_IMAGE": VELTRANE_PLANE_LIVE_IMAGE,
    "PLANE_PROFILE": VELTRANE_PLANE_PROFILE,
    "PLANE_INTENSITY": VELTRANE_PLANE_INTENSITY,
    "PLANE_LASER_LINE_THICKNESS": VELTRANE_PLANE_LASER_LINE_THICKNESS,
    "PLANE_ZMAP": VELTRANE_PLANE_ZMAP,
    "PLANE_INTENSITY_ZMAP": VELTRANE_PLANE_INTENSITY_ZMAP,
    "PLANE_LASER_LINE_THICKNESS_ZMAP": VELTRANE_PLANE_LASER_LINE_THICKNESS_ZMAP,
    "PLANE_META_DATA": VELTRANE_PLANE_META_DATA,
}
_RECORD_FLAGS = {
    "RECORD_COMPLETE": VELTRANE_RECORD_COMPLETE,
    "RECORD_ZMAP_RESOLUTION": VELTRANE_RECORD_ZMAP_RESOLUTION,
    "RECORD_TRANSPORT_RESOLUTION": VELTRANE_RECORD_TRANSPORT_RESOLUTION,
    "RECORD_ORIGIN": VELTRANE_RECORD_ORIGIN,
}


# The header's structs and the log sink's type, for the table below.  Set
# `size` to the struct's size before a call (ctypes.sizeof).
class _RecordInfo(_Structure):
    _fields_ = [
        ("size", _c_uint32), ("flags", _c_uint32),
        ("sequence", _c_uint64), ("completion", _c_uint64),
        ("first_packet_ns", _c_int64), ("last_packet_ns", _c_int64),
        ("width", _c_int32), ("height", _c_int32), ("image_type", _c_int32),
        ("assigned_profiles", _c_int32), ("packets", _c_int32), ("meta_data_size", _c_int32),
        ("zmap_vertical_resolution", _float), ("zmap_horizontal_resolution", _float),
        ("transport_resolution", _float), ("origin_x", _c_int32), ("origin_y", _c_int32),
        ("reserved", _c_int32), ("plane_values", _c_int64 * VELTRANE_PLANE_COUNT),
    ]


class _SensorCounters(_Structure):
    _fields_ = [
        ("size", _c_uint32), ("records_stored", _c_uint32),
        ("packets", _c_uint64), ("profiles", _c_uint64),
        ("records_completed", _c_uint64), ("records_dropped", _c_uint64),
        ("packets_dropped", _c_uint64), ("error_messages", _c_uint64),
        ("last_sequence", _c_uint64), ("last_completed_sequence", _c_uint64),
        ("waits_running", _c_uint64), ("connections_lost", _c_uint64),
    ]


# context, line (without its line end), length in bytes.
_LogSink = _CFUNCTYPE(None, _pvoid, _c_str, _c_int32)

# The bridge begins its fatal reports and warnings with these; its other
# lines are progress (one per image while acquiring).
cdef const char *_FATAL_PREFIX = b"FATAL: "
cdef const char *_WARNING_PREFIX = b"WARN: "
_LOG_FATAL_PREFIX = <bytes>_FATAL_PREFIX
_LOG_WARNING_PREFIX = <bytes>_WARNING_PREFIX

# Log sinks for lines that nobody would keep: they run on the logging thread
# (SR_API's delivery threads among them) without the interpreter lock, where a
# Python sink takes it for every line.
ctypedef void (*_LogSinkFunction)(void *context, const char *line, int32_t length) noexcept nogil


cdef void _drop_lines(void *context, const char *line, int32_t length) noexcept nogil:
    pass


cdef inline bint _begins(const char *line, int32_t length, const char *prefix) noexcept nogil:
    cdef size_t size = strlen(prefix)
    return length >= <int32_t>size and memcmp(line, prefix, size) == 0


cdef void _pass_alerts(void *context, const char *line, int32_t length) noexcept nogil:
    # context: the sink (taking no context) that gets the fatal reports and
    # warnings; the progress lines are dropped.
    if _begins(line, length, _FATAL_PREFIX) or _begins(line, length, _WARNING_PREFIX):
        (<_LogSinkFunction>context)(NULL, line, length)


# Addresses of the sinks above, for veltrane_set_log_sink: "drop" takes any
# context, "alerts" the address of the sink that gets the other lines.
_C_LOG_SINKS = {"drop": <uintptr_t>&_drop_lines, "alerts": <uintptr_t>&_pass_alerts}

# veltrane_take_last_error, called straight through its address: the slot is
# read into a buffer on this thread's stack, so that a call that did not fail
# costs no allocation, and no other thread can write into the buffer.  The
# take only copies the calling thread's slot, so the interpreter lock stays
# held.
ctypedef int32_t (*_TakeLastError)(char *buffer, int32_t buffer_size) noexcept nogil
cdef _TakeLastError _take_last_error = NULL

# sensor_get_roi, called straight through its address as well: its four
# results go to this call's own C stack, where ctypes would need four holders
# and four pointer objects, and the call's argument conversion, which cost
# most of SmartRay.get_roi's time.
ctypedef int32_t (*_GetRoi)(void *sensor, int32_t *origin_x, int32_t *width,
                            int32_t *origin_y, int32_t *height) noexcept nogil
cdef _GetRoi _get_roi = NULL


cdef int _raise_bridge_failure() except -1:
    cdef char text[VELTRANE_ERROR_TEXT_SIZE]
    cdef int32_t kind = _take_last_error(text, VELTRANE_ERROR_TEXT_SIZE)
    if kind == VELTRANE_ERROR_NONE:
        return 0
    raise _failure_error(kind, text.decode("utf-8", "replace"))


def _check_bridge_failure(result, function, arguments):
    _raise_bridge_failure()
    return result


def _failure_error(kind, message):
    """The exception for a failure of that kind and text."""
    if kind == VELTRANE_ERROR_NO_MEMORY:
        return MemoryError(message) if message else MemoryError()
    return SmartRayFatalError(message)


# The bridge library, by the word size of this interpreter.  Windows finds
# "<name>.dll" through the loader's search path by the bare name.  Elsewhere
# the bare name is no file name: load the platform's file for that name
# through the loader's search path, else the copy installed with this module.
if _arch()[0] == "64bit":
    _lib_name = "Veltrane_x64"
else:
    _lib_name = "Veltrane"
if _sys.platform == "win32":
    if _lib_name == "Veltrane_x64":
        _lib = _dll.Veltrane_x64
    else:
        _lib = _dll.Veltrane
else:
    _lib_file = ("lib%s.dylib" if _sys.platform == "darwin" else "lib%s.so") % _lib_name
    try:
        _lib = _dll.LoadLibrary(_lib_file)
    except OSError:
        _lib = _dll.LoadLibrary(
            _os.path.join(_os.path.dirname(_os.path.abspath(__file__)), "corvane.libs", _lib_file))
    del _lib_file
del _lib_name


# How the module binds an export (the last column of the table).
_UNBOUND = 0   # not a module attribute; _export makes function objects of it
_BOUND = 1     # bound as `_<name>` with the table's result type
_STATUS = 2    # bound with _sr_err_checker as result type: a non-zero status raises
_DROPPED = 3   # bound without a result: the status is dropped

# The interface table: every export of veltrane.h, with its argument and
# result types as the C prototype has them (handles as void pointers),
# whether it runs behind the bridge's exception firewall (checked vendor
# calls, waits, allocations, locks: only those can leave a failure in the
# slot; every export clears the slot when it starts, so no failure is
# stale), and how the module binds it.  The bound rows come in binding order.
_EXPORTS = (
    ("veltrane_take_last_error", (_c_str, _c_int32), _c_int32, False, _BOUND),
    ("sensor_manager_create", (), _pvoid, True, _BOUND),
    ("free_sensor_manager", (_pvoid,), None, False, _BOUND),
    ("set_median_filter_kernel_size", (_c_int32, _c_int32), None, False, _BOUND),
    ("set_smoothing_filter_level", (_c_int32,), None, False, _BOUND),
    ("sensor_create", (_pvoid, _c_str, _c_int32, _c_str, _c_uint16), _pvoid, True, _BOUND),
    ("sensor_connect", (_pvoid,), _c_int32, True, _STATUS),
    ("sensor_try_connect", (_pvoid, _c_int32), _c_int32, True, _STATUS),
    ("sensor_disconnect", (_pvoid,), _c_int32, True, _DROPPED),
    ("sensor_load_calibration_data_from_device", (_pvoid,), _c_int32, True, _STATUS),
    ("sensor_load_parameters_from_file", (_pvoid, _c_str), _c_int32, True, _STATUS),
    ("sensor_configure_3d_image_acquisition", (_pvoid, _c_int32, _c_int32), _c_int32, True, _STATUS),
    ("sensor_apply_parameter_set", (_pvoid,), _c_int32, True, _STATUS),
    ("sensor_set_gain", (_pvoid, _c_int32, _c_int32), _c_int32, True, _STATUS),
    ("sensor_get_exposure_time", (_pvoid, _c_int32, _POINTER(_c_int32)), _c_int32, True, _BOUND),
    ("sensor_set_exposure_time", (_pvoid, _c_int32, _c_int32), _c_int32, True, _BOUND),
    ("sensor_set_data_trigger_external_trigger_parameters",
     (_pvoid, _c_int32, _c_int32, _c_int32), _c_int32, True, _STATUS),
    ("sensor_enable_meta_data_export", (_pvoid, _bool), _c_int32, True, _STATUS),
    ("sensor_get_roi", (_pvoid,) + (_POINTER(_c_int32),) * 4, _c_int32, True, _STATUS),
    ("sensor_set_roi", (_pvoid,) + (_c_int32,) * 4, _c_int32, True, _STATUS),
    ("sensor_set_tilt_correction_pitch", (_pvoid, _float), _c_int32, True, _STATUS),
    ("sensor_start_acquisition", (_pvoid,), _c_int32, True, _STATUS),
    ("sensor_stop_acquisition", (_pvoid,), _c_int32, True, _STATUS),
    ("sensor_wait_for_acquisition_cycle", (_pvoid, _c_int32, _c_int32, _c_int32), _c_int32, True, _STATUS),
    ("sensor_get_maximum_scan_rate", (_pvoid, _POINTER(_c_int32)), _c_int32, True, _STATUS),
    ("sensor_allocate_last_image_data", (_pvoid,), _pvoid, True, _BOUND),
    ("deallocate_sensor_image_data", (_pvoid,), None, False, _BOUND),
    ("sensor_clear_image_data", (_pvoid,), None, True, _BOUND),
    ("sensor_get_last_image_data", (_pvoid,), _pvoid, True, _BOUND),
    ("get_full_image_size", (_pvoid, _POINTER(_c_int32), _POINTER(_c_int32)), None, False, _BOUND),
    ("allocate_profile_raw_data_buffer", (_pvoid,), _POINTER(_c_uint16), True, _BOUND),
    ("free_profile_raw_data_buffer", (_POINTER(_c_uint16),), None, False, _BOUND),
    ("fill_profile_raw_data", (_pvoid, _POINTER(_c_uint16), _c_int32), _c_int32, True, _BOUND),
    ("allocate_zmap_raw_data_buffer", (_pvoid,), _POINTER(_c_uint16), True, _BOUND),
    ("free_zmap_raw_data_buffer", (_POINTER(_c_uint16),), None, False, _BOUND),
    ("fill_zmap_raw_data", (_pvoid, _POINTER(_c_uint16), _c_int32), _c_int32, True, _BOUND),
    ("sensor_get_full_image_count", (_pvoid,), _c_int32, True, _UNBOUND),
    ("sensor_prepare_point_clouds_acquisition",
     (_pvoid, _c_str, _float, _bool, _bool, _c_int32, _c_int32), _c_int32, True, _UNBOUND),
    ("sensor_point_clound_acquisition", (_pvoid,), _c_int32, True, _UNBOUND),
    ("sensor_save_last_point_clound_acquisition", (_pvoid,), _c_int32, True, _UNBOUND),
    ("veltrane_sensor_last_point_cloud_save_errno", (_pvoid,), _c_int32, False, _UNBOUND),
    ("veltrane_sensor_cancel_waits", (_pvoid,), None, True, _BOUND),
    # The status-returning interface, for corvane_tools (made with _export).
    ("veltrane_status_text", (_c_int32, _c_str, _c_int32), _c_int32, True, _UNBOUND),
    ("veltrane_sensor_load_parameter_set", (_pvoid, _c_str), _c_int32, True, _UNBOUND),
    ("veltrane_sensor_load_calibration", (_pvoid,), _c_int32, True, _UNBOUND),
    ("veltrane_sensor_apply_parameter_set", (_pvoid,), _c_int32, True, _UNBOUND),
    ("veltrane_sensor_configure_image_acquisition", (_pvoid, _c_int32, _c_int32), _c_int32, True, _UNBOUND),
    ("veltrane_sensor_start_acquisition", (_pvoid,), _c_int32, True, _UNBOUND),
    ("veltrane_sensor_stop_acquisition", (_pvoid,), _c_int32, True, _UNBOUND),
    ("veltrane_sensor_disconnect", (_pvoid,), _c_int32, True, _UNBOUND),
    ("veltrane_sensor_wait_for_record", (_pvoid, _c_uint64, _c_int32, _c_int32, _POINTER(_c_uint64)),
     _c_int32, True, _UNBOUND),
    ("veltrane_sensor_take_record", (_pvoid, _c_uint64, _POINTER(_pvoid)), _c_int32, True, _UNBOUND),
    ("veltrane_record_release", (_pvoid,), None, False, _UNBOUND),
    ("veltrane_record_get_info", (_pvoid, _POINTER(_RecordInfo)), _c_int32, True, _UNBOUND),
    ("veltrane_record_fill", (_pvoid, _c_int32, _pvoid, _c_int64, _POINTER(_c_int64)), _c_int32, True, _UNBOUND),
    ("veltrane_steady_clock_ns", (), _c_int64, False, _UNBOUND),
    ("veltrane_sensor_set_record_limit", (_pvoid, _c_int32), _c_int32, True, _UNBOUND),
    ("veltrane_sensor_get_counters", (_pvoid, _POINTER(_SensorCounters)), _c_int32, True, _UNBOUND),
    ("veltrane_set_log_sink", (_LogSink, _pvoid), None, True, _UNBOUND),
    ("veltrane_sensor_connect", (_pvoid, _c_int32), _c_int32, True, _UNBOUND),
    ("veltrane_sensor_clear_records_through", (_pvoid, _c_uint64), _c_int32, True, _UNBOUND),
    ("veltrane_sensor_release_spare_memory", (_pvoid, _POINTER(_c_uint64)), _c_int32, True, _UNBOUND),
)

# The bindings pass the port (the one 16-bit value) as int and image buffers
# as void pointers (addresses as Python ints).
_BOUND_TYPE = {_c_uint16: _int, _POINTER(_c_uint16): _pvoid}


def _row(name):
    for row in _EXPORTS:
        if row[0] == name:
            return row
    raise KeyError(name)


def _bind(name):
    """The module's binding of export `name`, declared from its row."""
    _, argtypes, restype, checked, binding = _row(name)
    if binding == _UNBOUND:
        raise ValueError(name + " is not bound by the module")
    function = getattr(_lib, name)
    function.argtypes = [_BOUND_TYPE.get(argtype, argtype) for argtype in argtypes]
    if binding == _STATUS:
        function.restype = _sr_err_checker
    elif binding == _DROPPED:
        function.restype = None
    else:
        function.restype = _BOUND_TYPE.get(restype, restype)
    if checked:
        function.errcheck = _check_bridge_failure
    return function


# The bindings, in the order of the table's bound rows.
_veltrane_take_last_error = _bind("veltrane_take_last_error")
_sensor_manager_create = _bind("sensor_manager_create")
_free_sensor_manager = _bind("free_sensor_manager")
_set_median_filter_kernel_size = _bind("set_median_filter_kernel_size")
_set_smoothing_filter_level = _bind("set_smoothing_filter_level")
_sensor_create = _bind("sensor_create")
_sensor_connect = _bind("sensor_connect")
_sensor_try_connect = _bind("sensor_try_connect")
_sensor_disconnect = _bind("sensor_disconnect")
_sensor_load_calibration_data_from_device = _bind("sensor_load_calibration_data_from_device")
_sensor_load_parameters_from_file = _bind("sensor_load_parameters_from_file")
_sensor_configure_3d_image_acquisition = _bind("sensor_configure_3d_image_acquisition")
_sensor_apply_parameter_set = _bind("sensor_apply_parameter_set")
_sensor_set_gain = _bind("sensor_set_gain")
_sensor_get_exposure_time = _bind("sensor_get_exposure_time")
_sensor_set_exposure_time = _bind("sensor_set_exposure_time")
_sensor_set_data_trigger_external_trigger_parameters = _bind("sensor_set_data_trigger_external_trigger_parameters")
_sensor_enable_meta_data_export = _bind("sensor_enable_meta_data_export")
_sensor_get_roi = _bind("sensor_get_roi")
_sensor_set_roi = _bind("sensor_set_roi")
_sensor_set_tilt_correction_pitch = _bind("sensor_set_tilt_correction_pitch")
_sensor_start_acquisition = _bind("sensor_start_acquisition")
_sensor_stop_acquisition = _bind("sensor_stop_acquisition")
_sensor_wait_for_acquisition_cycle = _bind("sensor_wait_for_acquisition_cycle")
_sensor_get_maximum_scan_rate = _bind("sensor_get_maximum_scan_rate")
_sensor_allocate_last_image_data = _bind("sensor_allocate_last_image_data")
_deallocate_sensor_image_data = _bind("deallocate_sensor_image_data")
_sensor_clear_image_data = _bind("sensor_clear_image_data")
_sensor_get_last_image_data = _bind("sensor_get_last_image_data")
_get_full_image_size = _bind("get_full_image_size")
_allocate_profile_raw_data_buffer = _bind("allocate_profile_raw_data_buffer")
_free_profile_raw_data_buffer = _bind("free_profile_raw_data_buffer")
_fill_profile_raw_data = _bind("fill_profile_raw_data")
_allocate_zmap_raw_data_buffer = _bind("allocate_zmap_raw_data_buffer")
_free_zmap_raw_data_buffer = _bind("free_zmap_raw_data_buffer")
_fill_zmap_raw_data = _bind("fill_zmap_raw_data")
_veltrane_sensor_cancel_waits = _bind("veltrane_sensor_cancel_waits")
del _bind
_take_last_error = <_TakeLastError><uintptr_t>_cast(_veltrane_take_last_error, _pvoid).value
_get_roi = <_GetRoi><uintptr_t>_cast(_sensor_get_roi, _pvoid).value


# Waits that Ctrl-C ends.  A signal's Python handler (Ctrl-C: KeyboardInterrupt)
# runs on the main thread once a foreign call has returned: for a wait, at its
# end, after its time-out's fatal report.  So on the main thread a wait runs
# on a thread of its own, while the main thread sleeps in short steps that a
# signal cuts short; a signal handled on another thread is seen at the next
# step (compiled code runs no handler of itself: the steps ask for them).
# An exception from a handler cancels the sensor's waits, which ends this one
# as a stopped acquisition would (no fatal report, SR_API stays usable), and
# is raised once the waiting thread has ended: no thread outlives the call.
# The wait's own outcome is read on its thread (the failure slot is per
# thread) and raised on the caller's.  Other threads get no signals: their
# waits are called straight through.

_WAKE_STEP_S = 0.05    # the main thread's sleep while a wait runs
_CANCEL_STEP_S = 0.01  # a cancel reaches only waits that have begun: repeated until this one ended
_ENDED_TEXT = "ENDED: "  # how the text of a VELTRANE_ERROR_ENDED failure begins


def _wait_interruptibly(sensor, function, *arguments):
    """function(*arguments), a wait on `sensor`, ended by an exception that a
    signal handler raises on the main thread (see above)."""
    try:
        on_main_thread = _thread.get_ident() == _threading.main_thread().ident
    except Exception:  # threading already torn down at interpreter shut-down
        on_main_thread = False
    if not on_main_thread:
        return function(*arguments)
    outcome = []
    done = _thread.allocate_lock()
    done.acquire()

    def run():
        try:
            outcome.append((True, function(*arguments)))
        except BaseException as error:
            outcome.append((False, error))
        finally:
            done.release()

    try:
        _thread.start_new_thread(run, ())
    except RuntimeError:  # no new threads at interpreter shut-down
        return function(*arguments)
    try:
        while not done.acquire(True, _WAKE_STEP_S):
            PyErr_CheckSignals()
    except BaseException as interrupt:
        later = _end_wait(sensor, done)
        returned, value = outcome.pop()
        # A failure of the wait's own that raced the signal (a time-out's
        # fatal report) stays visible behind the interrupt.
        if not returned and not str(value).startswith(_ENDED_TEXT):
            interrupt.__context__ = value
        del value
        if later is not None:
            raise later
        raise
    returned, value = outcome.pop()
    if returned:
        return value
    try:
        raise value
    finally:
        del value


def _end_wait(sensor, done):
    """Cancels the waits on `sensor` until the waiting thread has ended.  An
    exception that a signal handler raises meanwhile (a second Ctrl-C) is
    returned, the latest one, to be raised after the clean-up."""
    later = None
    while True:
        try:
            try:
                _veltrane_sensor_cancel_waits(sensor)
            except Exception:
                pass  # tried again at the next step
            if done.acquire(True, _CANCEL_STEP_S):
                return later
            PyErr_CheckSignals()
        except BaseException as error:
            later = error


def _export(name, library=None, check=True):
    """A function object of its own for export `name` of the table.

    It is declared with the C types of the table and made with `library[name]`
    (the module's library by default), so that setting its types never
    changes the module's bindings.  With `check` an export that can leave a
    failure raises it as the bindings do (SmartRayFatalError, MemoryError);
    without, the caller reads the slot itself with veltrane_take_last_error.
    KeyError for a name that is not in the table.
    """
    row = _row(name)
    function = (_lib if library is None else library)[name]
    function.argtypes = list(row[1])
    function.restype = row[2]
    if check and row[3]:
        function.errcheck = _check_bridge_failure
    return function


# Text for a C string: a NUL inside would silently cut what the bridge sees
# (another name, address or file than the script gave), so it is refused as
# Python's own file functions refuse it.
def _c_text(text, encoding, what):
    data = str.encode(text, encoding)
    if b"\0" in data:
        raise ValueError("embedded null character in " + what)
    return data


# Integers reach the bridge as int32_t (the port as uint16_t), and ctypes
# keeps only the low bits of a larger one: 2**32 + 10 profiles would be 10,
# port 70000 would be 4464.  So a value beyond the C type is refused before
# any call.  A value that is no integer (a float, a text) goes on unchanged,
# for ctypes to refuse as before; bools and other integer types count by
# their integer value.
cdef object _in_range(object value, str name, long long low, long long high, str c_type):
    number = value
    if type(value) is not int:
        try:
            number = _index(value)
        except TypeError:
            return value
    if low <= number <= high:
        return value
    raise OverflowError("%s = %d is out of range: the bridge takes it as %s (%d to %d)"
                        % (name, number, c_type, low, high))


cdef inline object _int32(object value, str name):
    return _in_range(value, name, -2147483648, 2147483647, "int32_t")


cdef inline object _port(object value):
    return _in_range(value, "port", 0, 65535, "uint16_t")


class SmartRay:
    ImageTypeProfile = 0
    ImageTypeZMap = 4

    SmoothingLevelMinimal = 0
    SmoothingLevelLight = 1
    SmoothingLevelMedium = 2
    SmoothingLevelStrong = 3
    SmoothingLevelMaximum = 4

    DataTriggerExternalTriggerDirectionForward = 0
    DataTriggerExternalTriggerDirectionBackward = 1
    DataTriggerExternalTriggerDirectionBoth = 2

    def __init__(self, str name: str, index: int = 0, str ip_addr: str = "192.168.178.200", port: int = 40):
        _int32(index, "index")
        _port(port)
        # Each object owns its manager and the sensor made through it; the
        # bridge frees one manager's sensors while others live and shuts the
        # vendor library down with the last one.  __init__ run again on a
        # live object replaces its manager (the new one first, so that the
        # vendor library stays up).
        previous = self.__dict__.get("_manager")
        self._manager = _sensor_manager_create()
        if previous is not None:
            _free_sensor_manager(previous)
        # str.encode rather than name.encode: None, which the argument test
        # lets through, then fails here with TypeError.
        cname = _c_str(_c_text(name, "latin", "name"))
        cip = _c_str(_c_text(ip_addr, "latin", "ip_addr"))
        self._sensor = _sensor_create(self._manager, cname, index, cip, port)
        self._image_buffer = None
        self._image_type = -1

    def set_median_filter_kernel_size(self, x: int, y: int):
        _set_median_filter_kernel_size(_int32(x, "x"), _int32(y, "y"))

    def set_smoothing_filter_level(self, level: int):
        _set_smoothing_filter_level(_int32(level, "level"))

    def connect(self, timeout: int = 60):
        _sensor_try_connect(self._sensor, _int32(int(timeout), "timeout"))

    def configure_acquisition(self, sample_count: int, image_type: int = ImageTypeProfile):
        _sensor_configure_3d_image_acquisition(
            self._sensor, _int32(sample_count, "sample_count"), _int32(image_type, "image_type"))
        _sensor_apply_parameter_set(self._sensor)

    def enable_gain(self, gain: int):
        _sensor_set_gain(self._sensor, 1, _int32(gain, "gain"))

    def disable_gain(self):
        _sensor_set_gain(self._sensor, 0, 1)

    def get_exposure_time(self, index: int) -> int:
        value = _c_int32(0)
        ret = _sensor_get_exposure_time(self._sensor, _int32(index, "index"), _byref(value))
        assert ret == 0, "Smart Ray Error: failed to get exposure time. Return code: " + str(ret)
        return value.value

    def set_exposure_time(self, index: int, value: int):
        ret = _sensor_set_exposure_time(self._sensor, _int32(index, "index"), _int32(value, "value"))
        assert ret == 0, "Smart Ray Error: failed to set exposure time. Return code: " + str(ret)

    def get_roi(self) -> _Tuple[int, int, int, int]:
        cdef int32_t origin_x = 0, width = 0, origin_y = 0, height = 0
        cdef int32_t status
        cdef void *sensor
        handle = self._sensor
        if handle is None:
            sensor = NULL
        elif type(handle) is int and 0 <= handle <= <uintptr_t>-1:
            sensor = <void *><uintptr_t>handle
        else:
            # Not a handle the bridge made: ctypes converts it or refuses it
            # as the binding always did.
            holders = (_int(), _int(), _int(), _int())
            _sensor_get_roi(handle, *map(_byref, holders))
            return tuple(holder.value for holder in holders)
        # As the ctypes binding runs it: without the interpreter lock, then
        # the status (_sr_err_checker as result type), then the slot.
        with nogil:
            status = _get_roi(sensor, &origin_x, &width, &origin_y, &height)
        _sr_err_checker(status)
        _raise_bridge_failure()
        return (origin_x, width, origin_y, height)

    # Cython keeps annotations as text; this one is the type object itself.
    get_roi.__annotations__["return"] = _Tuple[int, int, int, int]

    def set_roi(self, origin_x: int, width: int, origin_y: int, height: int):
        assert origin_x >= 0
        assert width > 0
        assert origin_y >= 0
        assert height > 0
        _sensor_set_roi(self._sensor, _int32(origin_x, "origin_x"), _int32(width, "width"),
                        _int32(origin_y, "origin_y"), _int32(height, "height"))

    def set_tilt_correction_pitch(self, double degree: float):
        _sensor_set_tilt_correction_pitch(self._sensor, degree)

    def set_data_trigger_external_trigger_parameters(self, trigger_divider: int, trigger_delay: int,
                                                     trigger_direction: int):
        _sensor_set_data_trigger_external_trigger_parameters(
            self._sensor, _int32(trigger_divider, "trigger_divider"),
            _int32(trigger_delay, "trigger_delay"), _int32(trigger_direction, "trigger_direction"))

    def prepare_acquisition(self, str config_file: str, sample_count: int, image_type: int = ImageTypeProfile):
        _int32(sample_count, "sample_count")
        _int32(image_type, "image_type")
        _sensor_load_calibration_data_from_device(self._sensor)
        _sensor_load_parameters_from_file(self._sensor, _c_text(config_file, "utf-8", "config_file"))
        _sensor_configure_3d_image_acquisition(self._sensor, sample_count, image_type)
        _sensor_apply_parameter_set(self._sensor)
        self._image_type = image_type

    def prepare_profile_acquisition(self, str config_file: str, profile_count: int):
        _int32(profile_count, "profile_count")
        self.prepare_acquisition(config_file, profile_count, SmartRay.ImageTypeProfile)

    def start_acquisition(self):
        _sensor_start_acquisition(self._sensor)

    def stop_acquisition(self):
        _sensor_stop_acquisition(self._sensor)

    def wait_for_acquisition(self, expected_image_count: int = 1, acquisition_timeout_ms: int = 15000,
                             acquisition_step_timeout_ms: int = 100):
        # On the main thread Ctrl-C ends the wait at once (_wait_interruptibly).
        _wait_interruptibly(
            self._sensor, _sensor_wait_for_acquisition_cycle,
            self._sensor, _int32(expected_image_count, "expected_image_count"),
            _int32(acquisition_timeout_ms, "acquisition_timeout_ms"),
            _int32(acquisition_step_timeout_ms, "acquisition_step_timeout_ms"))

    def _prepare_image_buffer(self, width: int, height: int):
        size = width * height
        if self._image_buffer is None or len(self._image_buffer) != size:
            self._image_buffer = (_ushort * size)()

    def fetch_image(self):
        image_type = self._image_type
        sensor_image_data = _sensor_get_last_image_data(self._sensor)
        if sensor_image_data is None:
            raise ValueError("Empty Image. You must acquisition an image first and wait until it is done.")
        width = _int()
        height = _int()
        _get_full_image_size(sensor_image_data, _pointer(width), _pointer(height))
        width = width.value
        height = height.value
        size = width * height
        self._prepare_image_buffer(width, height)
        if image_type == SmartRay.ImageTypeProfile:
            filled_size = _fill_profile_raw_data(sensor_image_data, self._image_buffer, size)
        elif image_type == SmartRay.ImageTypeZMap:
            filled_size = _fill_zmap_raw_data(sensor_image_data, self._image_buffer, size)
        else:
            raise ValueError("Unknow image data type.")
        assert filled_size == size
        image = _np.frombuffer(self._image_buffer, _np.ushort)
        return image.reshape((height, width))

    def clear_image_data_cache(self):
        _sensor_clear_image_data(self._sensor)

    def disconnect(self):
        _sensor_disconnect(self._sensor)

    def __del__(self):
        # An object whose __init__ failed at its arguments never made a
        # manager: nothing to free.  Freeing a handle twice does nothing.
        _free_sensor_manager(self.__dict__.get("_manager"))
