"""ctypes view of the bridge library for the tests: every export, declared
from the binding's interface table, and a small session helper over one
sensor manager."""

import ctypes
import itertools
import os
import pathlib
import sys
import threading

import numpy as np

import corvane

c_i32 = ctypes.c_int32
p_u16 = ctypes.POINTER(ctypes.c_uint16)

# Every export, from the binding's interface table.
EXPORTS = tuple(row[0] for row in corvane._EXPORTS)

ERROR_NONE = corvane._VELTRANE_ERROR_NONE
ERROR_FATAL = corvane._VELTRANE_ERROR_FATAL
ERROR_NO_MEMORY = corvane._VELTRANE_ERROR_NO_MEMORY
ERROR_ENDED = corvane._VELTRANE_ERROR_ENDED


def library_path(sim):
    """The bridge beside the SR_API library that corvane_sim controls."""
    libs = pathlib.Path(sim.lib._name).resolve().parent
    if not libs.is_dir() or libs == pathlib.Path.cwd():
        libs = pathlib.Path(sim.__file__).resolve().parent.parent / "corvane.libs"
    names = ["libVeltrane_x64.so", "Veltrane_x64.dll", "libVeltrane_x64.dylib",
             "libVeltrane.so", "Veltrane.dll"]
    for name in names:
        if (libs / name).exists():
            return libs / name
    raise FileNotFoundError(f"no bridge library in {libs}")


def load(sim):
    """The library, each export an attribute declared with the C types of the
    binding's table and without its failure check: the tests read the
    failure slot themselves."""
    lib = ctypes.CDLL(str(library_path(sim)))
    for name in EXPORTS:
        setattr(lib, name, corvane._export(name, lib, check=False))
    return lib


def take_last_error(lib):
    buffer = ctypes.create_string_buffer(corvane._FAILURE_TEXT_SIZE)
    kind = lib.veltrane_take_last_error(buffer, len(buffer))
    return kind, buffer.value.decode()


_addresses = itertools.count(1)


def fresh_address():
    """A dotted address no earlier test used, so corvane_sim names one record."""
    n = next(_addresses)
    return f"10.{(n >> 16) & 255}.{(n >> 8) & 255}.{n & 255}"


class Bridge:
    """One manager over the process's SR_API session, and helpers."""

    def __init__(self, lib, sim, capfd):
        self.lib = lib
        self.sim = sim
        self.capfd = capfd
        self.manager = None

    def open(self):
        self.manager = self.lib.sensor_manager_create()
        assert self.manager, take_last_error(self.lib)

    def close(self):
        self.lib.free_sensor_manager(self.manager)
        self.manager = None

    # ---- sensors -------------------------------------------------------
    def sensor(self, name=None, address=None, port=40, index=0):
        address = address or fresh_address()
        name = name if name is not None else f"cam-{address}"
        handle = self.lib.sensor_create(self.manager, name.encode(), index, address.encode(), port)
        assert handle
        return Sensor(self, handle, name, address)

    def expecting(self, name, profiles):
        """A connected sensor that expects images of `profiles` profiles, no
        acquisition running, the log read."""
        sensor = self.sensor(name=name)
        sensor.connect()
        sensor.set_expected_profiles(profiles)
        self.log()
        return sensor

    # ---- log -----------------------------------------------------------
    def log(self):
        """What the library wrote since the last call (flushed pieces only)."""
        return self.capfd.readouterr().out

    def lines(self):
        return self.log().split("\n")

    def last_error(self):
        return take_last_error(self.lib)

    def journal(self, prefix=""):
        return [entry for entry in self.sim.journal() if entry.startswith(prefix)]


class Sensor:
    def __init__(self, bridge, handle, name, address):
        self.bridge = bridge
        self.lib = bridge.lib
        self.handle = handle
        self.name = name
        self.address = address

    def call(self, export, *args):
        return getattr(self.lib, export)(self.handle, *args)

    def connect(self):
        assert self.call("sensor_try_connect", 60) == 0

    def set_expected_profiles(self, profiles, width=None):
        """Sets the profile count of an image without starting an acquisition
        (the point-cloud preparation reads it back from SR_API)."""
        assert self.call("sensor_configure_3d_image_acquisition", profiles, 0) == 0
        assert self.call("sensor_prepare_point_clouds_acquisition", b"Point_Cloud_data", 0.1,
                         True, False, 0, 0) == 0
        assert self.bridge.last_error()[0] == ERROR_NONE

    def deliver_profile(self, image_type, profile, intensity=None, laser_line_thickness=None):
        return self.bridge.sim.deliver_profile_packet(self.address, image_type, profile,
                                                      intensity, laser_line_thickness)

    def last_image(self):
        return self.call("sensor_get_last_image_data")

    def full_image_count(self):
        return self.call("sensor_get_full_image_count")

    def clear(self):
        self.call("sensor_clear_image_data")


def image_size(lib, image):
    width, height = c_i32(), c_i32()
    lib.get_full_image_size(image, ctypes.byref(width), ctypes.byref(height))
    return width.value, height.value


def fill(lib, image, count, plane="profile", room=None):
    """Runs a fill into a fresh buffer; returns (result, buffer)."""
    buffer = np.full(room if room is not None else max(count, 0), 0xBEEF, dtype=np.uint16)
    function = lib.fill_profile_raw_data if plane == "profile" else lib.fill_zmap_raw_data
    result = function(image, buffer.ctypes.data_as(p_u16), count)
    return result, buffer


class Background:
    """Runs a blocking call (a delivery the bridge holds back) on a thread."""

    def __init__(self, function, *args):
        self.result = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(function, args), daemon=True)
        self.thread.start()

    def _run(self, function, args):
        try:
            self.result = function(*args)
        except BaseException as error:  # reported by join()
            self.error = error

    def done(self):
        return not self.thread.is_alive()

    def join(self, timeout=60):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "the call never returned"
        if self.error:
            raise self.error
        return self.result


def flush_log(sensor):
    """Ends an open log fragment ("New sensor image created: ... ### ") with a
    line of a harmless export, so that the fragment reaches the pipe."""
    sensor.call("sensor_enable_meta_data_export", False)
    return "Meta-data export = 0\n"


class LogTap:
    """Collects everything written to descriptor 1 while it is active.

    Meant for waiting on a log line that another thread writes: pytest's capfd
    truncates its file after each read, so a line written at that moment by
    another thread can be lost; a pipe loses nothing."""

    def __init__(self):
        self._text = ""
        self._lock = threading.Lock()

    def __enter__(self):
        self._flush()
        self._read_end, write_end = os.pipe()
        self._saved = os.dup(1)
        os.dup2(write_end, 1)
        os.close(write_end)
        self._pump = threading.Thread(target=self._read, daemon=True)
        self._pump.start()
        return self

    def __exit__(self, *exc):
        self._flush()
        os.dup2(self._saved, 1)  # closes the pipe's last write end: the reader ends
        os.close(self._saved)
        self._pump.join(timeout=60)
        os.close(self._read_end)

    @staticmethod
    def _flush():
        sys.stdout.flush()
        ctypes.CDLL(None).fflush(None)  # C stdio, where the bridge's stream writes

    def _read(self):
        while True:
            chunk = os.read(self._read_end, 65536)
            if not chunk:
                return
            with self._lock:
                self._text += chunk.decode("utf-8", "replace")

    def text(self):
        with self._lock:
            return self._text

    def has(self, piece):
        return piece in self.text()


# ---- the status-returning interface --------------------------------------------

STATUS = {name: value for name, value in corvane._STATUSES.items()}
STATUS_NAME = {value: name for name, value in STATUS.items()}
PLANE = dict(corvane._PLANES)
RECORD_FLAG = dict(corvane._RECORD_FLAGS)
NO_TIME_LIMIT = -1


def status_name(status):
    return STATUS_NAME.get(status, status)


def status_text(lib, status):
    """(length, text) from veltrane_status_text."""
    buffer = ctypes.create_string_buffer(1024)
    length = lib.veltrane_status_text(status, buffer, len(buffer))
    return length, buffer.value.decode()


def _sized(struct_type):
    value = struct_type()
    value.size = ctypes.sizeof(struct_type)
    return value


def counters(lib, handle):
    """The sensor's counters as a dict."""
    value = _sized(corvane._SensorCounters)
    assert lib.veltrane_sensor_get_counters(handle, ctypes.byref(value)) == STATUS["STATUS_OK"]
    return {name: getattr(value, name) for name, _ in value._fields_ if name != "size"}


def wait_for_record(lib, handle, after=0, count=1, timeout_ms=NO_TIME_LIMIT):
    """(status name, sequence number) of veltrane_sensor_wait_for_record."""
    sequence = ctypes.c_uint64(0)
    status = lib.veltrane_sensor_wait_for_record(handle, after, count, timeout_ms, ctypes.byref(sequence))
    return status_name(status), sequence.value


class Record:
    """A counted reference (a context manager that releases it)."""

    def __init__(self, lib, pointer):
        self.lib = lib
        self.pointer = pointer

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()

    def release(self):
        self.lib.veltrane_record_release(self.pointer)
        self.pointer = None

    def info(self):
        value = _sized(corvane._RecordInfo)
        assert self.lib.veltrane_record_get_info(self.pointer, ctypes.byref(value)) == STATUS["STATUS_OK"]
        info = {name: getattr(value, name) for name, _ in value._fields_ if name not in ("size", "plane_values")}
        info["plane_values"] = {name: value.plane_values[number] for name, number in PLANE.items()}
        info["flags"] = {name for name, bit in RECORD_FLAG.items() if value.flags & bit}
        return info

    def plane(self, name, dtype=np.uint16):
        """The plane's values as a flat array of their own."""
        values = self.info()["plane_values"][name]
        array = np.zeros(values, dtype=dtype)
        copied = ctypes.c_int64(-1)
        assert self.lib.veltrane_record_fill(self.pointer, PLANE[name], array.ctypes.data, array.nbytes,
                                             ctypes.byref(copied)) == STATUS["STATUS_OK"]
        assert copied.value == values
        return array


def take_record(lib, handle, sequence=0):
    """(status name, Record or None)."""
    pointer = ctypes.c_void_p()
    status = lib.veltrane_sensor_take_record(handle, sequence, ctypes.byref(pointer))
    return status_name(status), (Record(lib, pointer.value) if pointer.value else None)
