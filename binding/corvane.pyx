# cython: language_level=3, binding=True, embedsignature=False, always_allow_keywords=True
# cython: annotation_typing=False, autotestdict=False
#
# The Python face of the bridge library Veltrane: the library is loaded through
# ctypes (not linked), its exports are declared once at import, and class
# SmartRay drives one sensor through them.
#
# Typing of arguments: annotations are kept as text only (annotation_typing is
# off), so int parameters pass unchecked and unconverted.  The str parameters
# are declared with Cython's C-style `str` as well, which makes Cython refuse
# anything but an exact str or None with its standard TypeError; `degree` is
# declared `double`, which applies the interpreter's float conversion.

from ctypes import c_int as _int, pointer as _pointer, POINTER as _POINTER, cdll as _dll, c_void_p as _pvoid
from ctypes import c_char_p as _c_str, c_bool as _bool, c_ushort as _ushort, c_float as _float, c_int32 as _c_int32
from ctypes import byref as _byref
import numpy as _np
from platform import architecture as _arch
from typing import Tuple as _Tuple

from ctypes import create_string_buffer as _create_string_buffer
import os as _os
import sys as _sys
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


# Kinds that veltrane_take_last_error returns.
_VELTRANE_ERROR_NONE = 0
_VELTRANE_ERROR_NO_MEMORY = 2
# Room for the text; a longer text is cut by the bridge.
_FAILURE_TEXT_SIZE = 4096


def _check_bridge_failure(result, function, arguments):
    # A fresh buffer per call: the take runs without the interpreter lock, so
    # a buffer shared between threads could be written by two takes at once.
    text = _create_string_buffer(_FAILURE_TEXT_SIZE)
    kind = _veltrane_take_last_error(text, _FAILURE_TEXT_SIZE)
    if kind == _VELTRANE_ERROR_NONE:
        return result
    message = text.value.decode("utf-8", "replace")
    if kind == _VELTRANE_ERROR_NO_MEMORY:
        raise MemoryError(message) if message else MemoryError()
    raise SmartRayFatalError(message)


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

_veltrane_take_last_error = _lib.veltrane_take_last_error
_veltrane_take_last_error.argtypes = [_c_str, _c_int32]
_veltrane_take_last_error.restype = _c_int32


def _bind(name, argtypes, restype, can_fail):
    function = getattr(_lib, name)
    function.argtypes = argtypes
    function.restype = restype
    if can_fail:
        function.errcheck = _check_bridge_failure
    return function


# The prototype table, in binding order.  The last column marks the exports
# that run behind the bridge's exception firewall (checked vendor calls,
# waits, allocations, locks): only those can leave a failure in the slot.
# Every export clears the slot when it starts, so no failure is stale.
_sensor_manager_create = _bind("sensor_manager_create", [], _pvoid, True)
_free_sensor_manager = _bind("free_sensor_manager", [_pvoid], None, False)
_set_median_filter_kernel_size = _bind("set_median_filter_kernel_size", [_int, _int], None, False)
_set_smoothing_filter_level = _bind("set_smoothing_filter_level", [_int], None, False)
_sensor_create = _bind("sensor_create", [_pvoid, _c_str, _int, _c_str, _int], _pvoid, True)
_sensor_connect = _bind("sensor_connect", [_pvoid], _sr_err_checker, True)
_sensor_try_connect = _bind("sensor_try_connect", [_pvoid, _int], _sr_err_checker, True)
_sensor_disconnect = _bind("sensor_disconnect", [_pvoid], None, True)
_sensor_load_calibration_data_from_device = _bind(
    "sensor_load_calibration_data_from_device", [_pvoid], _sr_err_checker, True)
_sensor_load_parameters_from_file = _bind(
    "sensor_load_parameters_from_file", [_pvoid, _c_str], _sr_err_checker, True)
_sensor_configure_3d_image_acquisition = _bind(
    "sensor_configure_3d_image_acquisition", [_pvoid, _int, _int], _sr_err_checker, True)
_sensor_apply_parameter_set = _bind("sensor_apply_parameter_set", [_pvoid], _sr_err_checker, True)
_sensor_set_gain = _bind("sensor_set_gain", [_pvoid, _int, _int], _sr_err_checker, True)
_sensor_get_exposure_time = _bind(
    "sensor_get_exposure_time", [_pvoid, _c_int32, _POINTER(_c_int32)], _int, True)
_sensor_set_exposure_time = _bind("sensor_set_exposure_time", [_pvoid, _c_int32, _c_int32], _int, True)
_sensor_set_data_trigger_external_trigger_parameters = _bind(
    "sensor_set_data_trigger_external_trigger_parameters", [_pvoid, _int, _int, _int], _sr_err_checker, True)
_sensor_enable_meta_data_export = _bind("sensor_enable_meta_data_export", [_pvoid, _bool], _sr_err_checker, True)
_sensor_get_roi = _bind(
    "sensor_get_roi", [_pvoid, _POINTER(_int), _POINTER(_int), _POINTER(_int), _POINTER(_int)],
    _sr_err_checker, True)
_sensor_set_roi = _bind("sensor_set_roi", [_pvoid, _int, _int, _int, _int], _sr_err_checker, True)
_sensor_set_tilt_correction_pitch = _bind(
    "sensor_set_tilt_correction_pitch", [_pvoid, _float], _sr_err_checker, True)
_sensor_start_acquisition = _bind("sensor_start_acquisition", [_pvoid], _sr_err_checker, True)
_sensor_stop_acquisition = _bind("sensor_stop_acquisition", [_pvoid], _sr_err_checker, True)
_sensor_wait_for_acquisition_cycle = _bind(
    "sensor_wait_for_acquisition_cycle", [_pvoid, _int, _int, _int], _sr_err_checker, True)
_sensor_get_maximum_scan_rate = _bind("sensor_get_maximum_scan_rate", [_pvoid, _POINTER(_int)], _sr_err_checker, True)
_sensor_allocate_last_image_data = _bind("sensor_allocate_last_image_data", [_pvoid], _pvoid, True)
_deallocate_sensor_image_data = _bind("deallocate_sensor_image_data", [_pvoid], None, False)
_sensor_clear_image_data = _bind("sensor_clear_image_data", [_pvoid], None, True)
_sensor_get_last_image_data = _bind("sensor_get_last_image_data", [_pvoid], _pvoid, True)
_get_full_image_size = _bind("get_full_image_size", [_pvoid, _POINTER(_int), _POINTER(_int)], None, False)
_allocate_profile_raw_data_buffer = _bind("allocate_profile_raw_data_buffer", [_pvoid], _pvoid, True)
_free_profile_raw_data_buffer = _bind("free_profile_raw_data_buffer", [_pvoid], None, False)
_fill_profile_raw_data = _bind("fill_profile_raw_data", [_pvoid, _pvoid, _int], _int, True)
_allocate_zmap_raw_data_buffer = _bind("allocate_zmap_raw_data_buffer", [_pvoid], _pvoid, True)
_free_zmap_raw_data_buffer = _bind("free_zmap_raw_data_buffer", [_pvoid], None, False)
_fill_zmap_raw_data = _bind("fill_zmap_raw_data", [_pvoid, _pvoid, _int], _int, True)
del _bind


# Text for a C string: a NUL inside would silently cut what the bridge sees
# (another name, address or file than the script gave), so it is refused as
# Python's own file functions refuse it.
def _c_text(text, encoding, what):
    data = str.encode(text, encoding)
    if b"\0" in data:
        raise ValueError("embedded null character in " + what)
    return data


# Every SmartRay object makes its own manager, but a manager is only a token
# for the process-wide vendor library: freeing any of them shuts it down and
# destroys every sensor, also those of other live objects.  So a manager is
# freed only when the last live object goes; until then the managers of
# objects already collected wait here.  A lone object frees its manager in
# __del__ as before.  Touched only with the interpreter lock held.
_live_managers = {}      # id(SmartRay object) -> its manager handle
_retired_managers = []   # managers of collected objects, freed with the last one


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
        self._manager = _sensor_manager_create()
        previous = _live_managers.get(id(self))
        if previous is not None:
            # __init__ called again on a live object: its first manager retires.
            _retired_managers.append(previous)
        _live_managers[id(self)] = self._manager
        # str.encode rather than name.encode: None, which the argument test
        # lets through, then fails here with TypeError.
        cname = _c_str(_c_text(name, "latin", "name"))
        cip = _c_str(_c_text(ip_addr, "latin", "ip_addr"))
        self._sensor = _sensor_create(self._manager, cname, index, cip, port)
        self._image_buffer = None
        self._image_type = -1

    def set_median_filter_kernel_size(self, x: int, y: int):
        _set_median_filter_kernel_size(x, y)

    def set_smoothing_filter_level(self, level: int):
        _set_smoothing_filter_level(level)

    def connect(self, timeout: int = 60):
        _sensor_try_connect(self._sensor, int(timeout))

    def configure_acquisition(self, sample_count: int, image_type: int = ImageTypeProfile):
        _sensor_configure_3d_image_acquisition(self._sensor, sample_count, image_type)
        _sensor_apply_parameter_set(self._sensor)

    def enable_gain(self, gain: int):
        _sensor_set_gain(self._sensor, 1, gain)

    def disable_gain(self):
        _sensor_set_gain(self._sensor, 0, 1)

    def get_exposure_time(self, index: int) -> int:
        value = _c_int32(0)
        ret = _sensor_get_exposure_time(self._sensor, index, _byref(value))
        assert ret == 0, "Smart Ray Error: failed to get exposure time. Return code: " + str(ret)
        return value.value

    def set_exposure_time(self, index: int, value: int):
        ret = _sensor_set_exposure_time(self._sensor, index, value)
        assert ret == 0, "Smart Ray Error: failed to set exposure time. Return code: " + str(ret)

    def get_roi(self) -> _Tuple[int, int, int, int]:
        origin_x = _int()
        width = _int()
        origin_y = _int()
        height = _int()
        _sensor_get_roi(self._sensor, _pointer(origin_x), _pointer(width), _pointer(origin_y), _pointer(height))
        return (origin_x.value, width.value, origin_y.value, height.value)

    # Cython keeps annotations as text; this one is the type object itself.
    get_roi.__annotations__["return"] = _Tuple[int, int, int, int]

    def set_roi(self, origin_x: int, width: int, origin_y: int, height: int):
        assert origin_x >= 0
        assert width > 0
        assert origin_y >= 0
        assert height > 0
        _sensor_set_roi(self._sensor, origin_x, width, origin_y, height)

    def set_tilt_correction_pitch(self, double degree: float):
        _sensor_set_tilt_correction_pitch(self._sensor, degree)

    def set_data_trigger_external_trigger_parameters(self, trigger_divider: int, trigger_delay: int,
                                                     trigger_direction: int):
        _sensor_set_data_trigger_external_trigger_parameters(
            self._sensor, trigger_divider, trigger_delay, trigger_direction)

    def prepare_acquisition(self, str config_file: str, sample_count: int, image_type: int = ImageTypeProfile):
        _sensor_load_calibration_data_from_device(self._sensor)
        _sensor_load_parameters_from_file(self._sensor, _c_text(config_file, "utf-8", "config_file"))
        _sensor_configure_3d_image_acquisition(self._sensor, sample_count, image_type)
        _sensor_apply_parameter_set(self._sensor)
        self._image_type = image_type

    def prepare_profile_acquisition(self, str config_file: str, profile_count: int):
        self.prepare_acquisition(config_file, profile_count, SmartRay.ImageTypeProfile)

    def start_acquisition(self):
        _sensor_start_acquisition(self._sensor)

    def stop_acquisition(self):
        _sensor_stop_acquisition(self._sensor)

    def wait_for_acquisition(self, expected_image_count: int = 1, acquisition_timeout_ms: int = 15000,
                             acquisition_step_timeout_ms: int = 100):
        _sensor_wait_for_acquisition_cycle(
            self._sensor, expected_image_count, acquisition_timeout_ms, acquisition_step_timeout_ms)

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
        manager = self._manager
        if id(self) not in _live_managers:
            return  # released already (an explicit second __del__ call)
        del _live_managers[id(self)]
        if _live_managers:
            # Other objects still use the vendor library: release only this
            # object's sensor, as freeing its manager would have (connection
            # and acquisition end, stored images go); the manager waits.
            _retired_managers.append(manager)
            sensor = self.__dict__.get("_sensor")
            if sensor is not None:
                try:
                    _sensor_disconnect(sensor)
                finally:
                    _sensor_clear_image_data(sensor)
            return
        retired = list(_retired_managers)
        _retired_managers.clear()
        try:
            _free_sensor_manager(manager)
        finally:
            for retired_manager in retired:
                _free_sensor_manager(retired_manager)
