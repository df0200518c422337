"""``Sensor``: one sensor as a context manager, with typed errors, images
that carry their metadata, and a stream of images.

    with Sensor("192.168.178.200", params="examples/params/zmap.toml") as cam:
        image = cam.grab(timeout=5.0)
        for image in cam.stream(count=10):
            ...

It drives the bridge only through its status-returning exports and its
woken wait, so that no misuse ends in the bridge's fatal report (which would
end SR_API's session for every sensor of the process): a refusal of SR_API
is a ``SensorError`` with SR_API's status and text, and the sensor stays as
it was. Each ``Sensor`` owns one bridge manager and one sensor made through
it; freeing the manager frees only that sensor.

Threads: any method may be called from any thread. State changes (open,
close, start, stop, settings) are serialised by the object's lock; waits hold
no lock, so ``close()`` or ``stop()`` from another thread ends a wait at
once. ``close()`` frees the bridge's sensor only once no other thread's call
uses it. Ctrl-C (on the main thread) ends a wait within one wait slice
(50 ms): the acquisition is stopped, ``KeyboardInterrupt`` raised, and the
object stays open and usable.
"""
from __future__ import annotations

import contextlib
import ctypes
import ipaddress
import math
import os
import re
import threading
import time
from pathlib import Path
from typing import (TYPE_CHECKING, Any, Dict, Generator, Iterator, List, Optional, Tuple,
                    Union)

import numpy as np

from . import _bridge
from ._bridge import FLAG, PLANE, STATUS, call
from .errors import SensorError, SensorStateError, SensorTimeoutError
from .image import (DATA_TYPE_PLANES, IMAGE_KINDS, SENSOR_MODELS, Image, Origin, Resolution,
                    SensorModel, float32_decimal as _f32, meta_data_dtype)

if TYPE_CHECKING:
    from .recording import Recording

__all__ = ["Sensor"]

PathLike = Union[str, "os.PathLike[str]"]

_INT32_MAX = 2**31 - 1
_UINT64_MAX = 2**64 - 1
_WAIT_SLICE_MS = 50       # a wait runs in slices of this, so that Ctrl-C is seen between them
_CONNECT_TIMEOUT = 60     # SR_API's connection time-out (its unit)
_NAME_LIMIT = 259         # characters of the name the bridge keeps
_RECORD_BUFFER_BYTES = 64 << 20  # images waiting in the bridge while record() writes

_MODEL_LINE = re.compile(r"sensor model name: (.*?) part number: (.*)")

# The bridge's plane of each of an image's arrays, by kind.
_PLANES = {
    "profile": {"heights": PLANE["PROFILE"], "intensity": PLANE["INTENSITY"],
                "laser_line_thickness": PLANE["LASER_LINE_THICKNESS"]},
    "zmap": {"heights": PLANE["ZMAP"], "intensity": PLANE["INTENSITY_ZMAP"],
             "laser_line_thickness": PLANE["LASER_LINE_THICKNESS_ZMAP"]},
}

# What ends a wait without an image, and whether a stream then just ends.
_ENDS_STREAM = {STATUS["STOPPED"]}


def _integer(value: object, name: str, low: int, high: int) -> int:
    """`value` as an int in [low, high]: TypeError for no integer (bools
    included), ValueError outside the range (the C type's, or the sensible)."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    number = int(value)
    if not low <= number <= high:
        raise ValueError(f"{name} = {number} is out of range ({low} to {high})")
    return number


def _seconds(value: Optional[float], name: str) -> Optional[float]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number of seconds or None, got {type(value).__name__}")
    seconds = float(value)
    if not seconds >= 0 or math.isinf(seconds):
        raise ValueError(f"{name} must be a finite number of seconds >= 0, got {value!r}")
    return seconds


def _text(value: object, name: str, limit: int) -> bytes:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, got {type(value).__name__}")
    try:
        data = value.encode("latin-1")
    except UnicodeEncodeError:
        raise ValueError(f"{name} {value!r} has characters outside Latin-1") from None
    if b"\0" in data:
        raise ValueError(f"{name} {value!r} holds a NUL character")
    if len(data) > limit:
        raise ValueError(f"{name} is {len(data)} characters long; the bridge keeps {limit}")
    return data


def _address(value: object) -> str:
    if not isinstance(value, str):
        raise TypeError(f"address must be a str, got {type(value).__name__}")
    try:
        return str(ipaddress.IPv4Address(value))
    except ValueError:
        raise ValueError(f"address {value!r} is not a dotted IPv4 address") from None


def _image_kind(value: object) -> str:
    if value not in IMAGE_KINDS:
        raise ValueError(f"image_type must be one of {sorted(IMAGE_KINDS)}, got {value!r}")
    return str(value)


def _params_path(value: object) -> Optional[Path]:
    if value is None:
        return None
    if not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"params must be a path or None, got {type(value).__name__}")
    return Path(value)


def _max_images(value: object) -> Optional[int]:
    # The bridge's limit counts the record being filled too: one more.
    return None if value is None else _integer(value, "max_images", 1, _INT32_MAX - 1)


class Sensor:
    """One sensor: connect, load a parameter set, acquire images.

    ``Sensor(address, *, name="sensor", port=40, params=None,
    image_type="zmap", profiles=1000, max_images=None)`` checks its
    arguments (TypeError, ValueError) and connects nothing yet. ``open()`` (or
    the ``with`` block) connects, loads the calibration and the parameter-set
    file ``params`` (None: keep the sensor's current set), and configures
    ``profiles`` profiles per image of ``image_type`` ("zmap" or "profile");
    ``close()`` (idempotent; also at the end of the ``with`` block, after an
    exception or Ctrl-C) stops, disconnects and frees.

    Images are handed out in sequence order, each once: ``grab()`` gives the
    next one, ``stream()`` one after another. Images that complete while
    none is taken wait in the bridge's store: all of them with
    ``max_images=None``, else at most ``max_images`` (the oldest waiting one is
    dropped, counted in ``counters["dropped"]`` and in the next image's
    ``skipped``). Images handed out leave the store.

    Errors: ``SensorError`` (SR_API refused; ``error_code`` and ``text``),
    ``SensorTimeoutError`` (also a ``TimeoutError``), ``SensorStateError`` (a
    call in the wrong state), ``FileNotFoundError`` / ``IsADirectoryError`` for
    ``params``.
    """

    def __init__(self, address: str, *, name: str = "sensor", port: int = 40,
                 params: Optional[PathLike] = None, image_type: str = "zmap",
                 profiles: int = 1000, max_images: Optional[int] = None) -> None:
        self._address = _address(address)
        self._name_bytes = _text(name, "name", _NAME_LIMIT)
        self._name = name
        self._port = _integer(port, "port", 1, 65535)
        self._params = _params_path(params)
        self._image_type = _image_kind(image_type)
        self._profiles = _integer(profiles, "profiles", 1, _INT32_MAX)
        self._max_images = _max_images(max_images)

        # Guards every field below; waits run without it.
        self._lock = threading.RLock()
        self._changed = threading.Condition(self._lock)
        self._state = "closed"            # closed, opening, open, closing
        self._manager: Optional[int] = None
        self._sensor: Optional[int] = None
        self._busy = 0                    # calls using the handles now
        self._acquiring = False           # started by this object and not stopped
        self._auto_started = False        # started by a grab or stream, which stop it
        self._consumers = 0               # grabs and streams running
        self._handed_out = 0              # the newest sequence handed out (or skipped)
        self._skipped = 0                 # images completed and never handed out
        self._losses_at_start = 0         # the bridge's count of lost connections at the start
        self._model: Optional[str] = None
        self._part_number: Optional[str] = None
        self._clock_offset = 0.0          # time.monotonic() - the bridge's clock
        self._last_counters: Optional[Dict[str, int]] = None

    # ---- description -----------------------------------------------------------

    @property
    def address(self) -> str:
        """The sensor's IPv4 address."""
        return self._address

    @property
    def name(self) -> str:
        """The sensor's name in the bridge's log."""
        return self._name

    @property
    def port(self) -> int:
        """The sensor's port."""
        return self._port

    @property
    def is_open(self) -> bool:
        """Whether the sensor is open (connected and configured)."""
        return self._state == "open"

    @property
    def is_acquiring(self) -> bool:
        """Whether an acquisition started through this object runs."""
        return self._acquiring

    @property
    def model(self) -> Optional[str]:
        """The model name the sensor reported on connecting (None before
        ``open()``, or when it could not be read)."""
        return self._model

    @property
    def part_number(self) -> Optional[str]:
        """The part number the sensor reported on connecting, or None."""
        return self._part_number

    def __repr__(self) -> str:
        return (f"Sensor({self._address!r}, name={self._name!r}, port={self._port}, "
                f"image_type={self._image_type!r}, profiles={self._profiles}, "
                f"state={self._state!r})")

    # ---- settings that open() applies ----------------------------------------------

    @property
    def params(self) -> Optional[Path]:
        """The parameter-set file. Set while open (not acquiring) it is loaded
        and the acquisition configured again at once."""
        return self._params

    @params.setter
    def params(self, value: Optional[PathLike]) -> None:
        path = _params_path(value)
        self._reconfigure(params=path, load=True)

    @property
    def image_type(self) -> str:
        """"zmap" or "profile"; set while open, the acquisition is configured again."""
        return self._image_type

    @image_type.setter
    def image_type(self, value: str) -> None:
        self._reconfigure(image_type=_image_kind(value))

    @property
    def profiles(self) -> int:
        """Profiles per image; set while open, the acquisition is configured again."""
        return self._profiles

    @profiles.setter
    def profiles(self, value: int) -> None:
        self._reconfigure(profiles=_integer(value, "profiles", 1, _INT32_MAX))

    @property
    def max_images(self) -> Optional[int]:
        """The most complete images kept waiting to be taken (None: all)."""
        return self._max_images

    @max_images.setter
    def max_images(self, value: Optional[int]) -> None:
        limit = _max_images(value)
        with self._lock:
            if self._state == "open":
                with self._using() as sensor:
                    self._set_limit(sensor, limit)
            self._max_images = limit

    # ---- life ------------------------------------------------------------------------

    def __enter__(self) -> "Sensor":
        if self._state != "open":
            self.open()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if getattr(self, "_state", "closed") != "closed":
                self.close()
        except Exception:
            pass

    def open(self) -> None:
        """Connect, load the calibration and the parameter set, configure.

        Raises SensorStateError when already open; FileNotFoundError or
        IsADirectoryError for ``params``; SensorError when SR_API refuses a
        step (the object is then closed again and may be opened anew).
        """
        with self._lock:
            if self._state != "closed":
                raise SensorStateError(f"the sensor {self._name!r} is {self._state} already")
            params = self._checked_params(self._params)
            self._state = "opening"
        routed = False
        manager = None
        sensor = None
        try:
            _bridge.LogRoute.acquire()
            routed = True
            manager = call("sensor_manager_create")
            if not manager:
                raise SensorError(STATUS["FAILED"], _bridge.status_text(STATUS["FAILED"]),
                                  "making the sensor manager")
            sensor = call("sensor_create", manager, self._name_bytes, 0,
                          self._address.encode("ascii"), self._port)
            if not sensor:
                raise MemoryError("the bridge could not make the sensor")
            with _bridge.capture_lines() as captured:
                status = call("veltrane_sensor_connect", sensor, _CONNECT_TIMEOUT)
            self._check(status, f"connecting to {self._address}:{self._port}")
            self._model, self._part_number = self._model_of(captured.lines)
            self._check(call("veltrane_sensor_load_calibration", sensor), "loading the calibration")
            if params is not None:
                self._load(sensor, params)
            self._configure(sensor, self._profiles, self._image_type)
            self._set_limit(sensor, self._max_images)
            self._clock_offset = time.monotonic() - call("veltrane_steady_clock_ns") / 1e9
        except BaseException:
            if sensor:
                call("veltrane_sensor_disconnect", sensor)
            if manager:
                call("free_sensor_manager", manager)
            if routed:
                _bridge.LogRoute.release()
            with self._lock:
                self._state = "closed"
                self._changed.notify_all()
            raise
        with self._lock:
            self._manager, self._sensor = manager, sensor
            self._handed_out = self._skipped = 0
            self._acquiring = self._auto_started = False
            self._state = "open"
            self._changed.notify_all()

    def close(self) -> None:
        """Stop, disconnect and free the sensor; nothing when closed already.

        Waits of other threads end at once (a stream ends, a grab raises
        SensorStateError). SR_API's refusals on the way are logged, not raised.
        """
        with self._lock:
            while self._state in ("opening", "closing"):
                self._changed.wait()
            if self._state == "closed":
                return
            self._state = "closing"
            sensor, manager = self._sensor, self._manager
            self._changed.notify_all()
        try:
            # Ends every wait on the sensor; they see "closing" at their next slice.
            call("veltrane_sensor_stop_acquisition", sensor)
            call("veltrane_sensor_cancel_waits", sensor)
            with self._lock:
                while self._busy:
                    self._changed.wait(_WAIT_SLICE_MS / 1000)
                    call("veltrane_sensor_cancel_waits", sensor)
                self._last_counters = self._read_counters(sensor)
            status = call("veltrane_sensor_disconnect", sensor)
            if status != 0:
                _bridge.bridge_logger.warning("disconnecting %s: status %d: %s", self._address,
                                              status, _bridge.status_text(status))
        finally:
            call("free_sensor_manager", manager)
            _bridge.LogRoute.release()
            with self._lock:
                self._sensor = self._manager = None
                self._acquiring = self._auto_started = False
                self._state = "closed"
                self._changed.notify_all()

    # ---- acquisition -------------------------------------------------------------------

    def start(self) -> None:
        """Start acquiring. The images stored before are dropped; images then
        wait in the store until taken (see ``max_images``). SensorStateError
        while an acquisition started through this object runs."""
        with self._using() as sensor:
            with self._lock:
                self._start_locked(sensor)

    def stop(self) -> None:
        """Stop acquiring (nothing to do when not acquiring). The images
        already stored can still be taken with ``grab()``."""
        with self._using() as sensor:
            with self._lock:
                self._acquiring = self._auto_started = False
            self._check(call("veltrane_sensor_stop_acquisition", sensor), "stopping the acquisition")

    def clear(self) -> None:
        """Drop the complete images not taken yet (the image being filled
        stays); the next image's ``skipped`` does not count them."""
        with self._using() as sensor:
            with self._lock:
                newest = self._read_counters(sensor)["last_completed_sequence"]
                call("veltrane_sensor_clear_records_through", sensor, newest)
                self._handed_out = max(self._handed_out, newest)

    def grab(self, timeout: Optional[float] = 5.0) -> Image:
        """The next complete image not handed out yet.

        Starts the acquisition if none runs, and stops it again after the
        image. Waits at most `timeout` seconds (None: no limit):
        SensorTimeoutError then. SensorError when the wait ends otherwise
        (the sensor sent an error, the connection was lost, another thread
        stopped the acquisition); SensorStateError when not open.
        """
        wait = _seconds(timeout, "timeout")
        self._enter_consumer()
        try:
            image = self._next_image(wait)
        except KeyboardInterrupt:
            self._stop_quietly()
            raise
        finally:
            self._leave_consumer()
        if image is None:
            raise SensorStateError("the acquisition was stopped or the sensor closed during the grab")
        return image

    def stream(self, count: Optional[int] = None, timeout: Optional[float] = 5.0) -> Iterator[Image]:
        """Images one after another, in sequence order, each once.

        `count` images, or with None until the acquisition is stopped (by
        ``stop()`` or ``close()`` on another thread). `timeout` bounds the wait
        for each image (SensorTimeoutError). Starts the acquisition if none
        runs, and stops it when the stream ends (also when the loop is left).
        Each image's ``skipped`` tells how many completed since the previous
        one and were not handed out.
        """
        total = None if count is None else _integer(count, "count", 1, _UINT64_MAX)
        wait = _seconds(timeout, "timeout")
        with self._lock:
            self._require_open()
        return self._stream(total, wait)

    def _stream(self, count: Optional[int],
                timeout: Optional[float]) -> Generator[Image, None, None]:
        self._enter_consumer()
        try:
            handed = 0
            while count is None or handed < count:
                image = self._next_image(timeout)
                if image is None:
                    return
                handed += 1
                yield image
        except KeyboardInterrupt:
            self._stop_quietly()
            raise
        finally:
            self._leave_consumer()

    def record(self, path: PathLike, count: Optional[int] = None,
               timeout: Optional[float] = 5.0) -> "Recording":
        """Record the images of a stream into the new folder `path` and
        return it opened as a :class:`~corvane_tools.recording.Recording`.

        `count` images, or with None until the acquisition is stopped (by
        ``stop()`` or ``close()`` on another thread); `timeout` bounds the
        wait for each image, as in ``stream()``. Every image goes to disk as
        it comes, with its planes, metadata and the settings in force (see
        ``corvane_tools.recording``). Without ``max_images``, at most the
        images of about 64 MB wait in the bridge while the disk is slower
        than the sensor; those dropped beyond show in the next image's
        ``skipped``.

        Whatever ends it early (Ctrl-C, a full disk, a time-out, the sensor
        going away) leaves the recording readable up to its last whole image
        and marked as cut short, and raises as ``stream()`` would (OSError
        for the disk). FileExistsError when `path` exists and is not empty;
        SensorStateError when the acquisition ends before the first image.
        """
        from .recording import Recording, RecordingWriter

        total = None if count is None else _integer(count, "count", 1, _UINT64_MAX)
        wait = _seconds(timeout, "timeout")
        with self._lock:
            self._require_open()
            source = {"address": self._address, "name": self._name, "model": self._model,
                      "part_number": self._part_number}
            settings: Dict[str, Any] = {
                "file": None if self._params is None else str(self._params),
                "image_type": self._image_type, "profiles": self._profiles,
                "roi": list(self.roi), "exposure_us": self.exposure_us,
                "max_images": self._max_images}
            params = self._params
        writer = RecordingWriter(path, source=source, parameter_set=settings,
                                 parameter_file=params)
        bounded = self._max_images is None
        try:
            # The writer's end marks the recording cut short on any exception.
            with writer:
                if bounded:
                    image_bytes = self._profiles * (settings["roi"][1] * 2 * 3 + 24)
                    with self._using() as sensor:
                        self._set_limit(sensor, max(2, _RECORD_BUFFER_BYTES // max(1, image_bytes)))
                with contextlib.closing(self._stream(total, wait)) as images:
                    for image in images:
                        writer.append(image)
                if total is not None and writer.images < total:
                    writer.close(False, f"the acquisition was stopped after {writer.images} "
                                        f"of {total} images")
        finally:
            if bounded:
                with self._lock:
                    if self._state == "open":
                        with self._using() as sensor:
                            self._set_limit(sensor, self._max_images)
        if writer.images == 0:
            raise SensorStateError("the acquisition was stopped or the sensor closed before the "
                                   "first image: nothing was recorded")
        return Recording(path)

    # ---- settings while open ---------------------------------------------------------

    @property
    def exposure_us(self) -> int:
        """Exposure time (index 0) in microseconds; set it to change it."""
        value = ctypes.c_int32()
        with self._using() as sensor:
            self._check(call("sensor_get_exposure_time", sensor, 0, ctypes.byref(value)),
                        "reading the exposure time")
        return int(value.value)

    @exposure_us.setter
    def exposure_us(self, value: int) -> None:
        microseconds = _integer(value, "exposure_us", -2**31, _INT32_MAX)
        with self._using() as sensor:
            self._check(call("sensor_set_exposure_time", sensor, 0, microseconds),
                        f"setting exposure_us = {microseconds}")

    @property
    def roi(self) -> Tuple[int, int, int, int]:
        """The region of interest as (origin_x, width, origin_y, height);
        set it with such a tuple (used from the next start)."""
        values = [ctypes.c_int32() for _ in range(4)]
        with self._using() as sensor:
            self._check(call("sensor_get_roi", sensor, *map(ctypes.byref, values)),
                        "reading the region of interest")
        origin_x, width, origin_y, height = (int(v.value) for v in values)
        return (origin_x, width, origin_y, height)

    @roi.setter
    def roi(self, value: Tuple[int, int, int, int]) -> None:
        try:
            parts = tuple(value)
        except TypeError:
            raise TypeError("roi must be a tuple (origin_x, width, origin_y, height)") from None
        if len(parts) != 4:
            raise ValueError(f"roi must have 4 values (origin_x, width, origin_y, height), "
                             f"got {len(parts)}")
        names = ("origin_x", "width", "origin_y", "height")
        numbers = [_integer(v, f"roi {n}", -2**31, _INT32_MAX) for v, n in zip(parts, names)]
        with self._using() as sensor:
            self._check(call("sensor_set_roi", sensor, *numbers),
                        f"setting the region of interest to {tuple(numbers)}")

    @property
    def counters(self) -> Dict[str, int]:
        """Counts over the sensor's life since ``open()``: ``packets``,
        ``profiles``, ``images`` (completed), ``dropped`` (by ``max_images``),
        ``skipped`` (completed, never handed out), ``stored`` (waiting now),
        ``packets_dropped`` (lost by the bridge), ``errors`` (error messages
        of the sensor), ``last_sequence`` (the newest image begun) and
        ``last_completed_sequence``. After ``close()``: the last counts."""
        with self._lock:
            if self._state != "open":
                if self._last_counters is None:
                    raise SensorStateError("the sensor was never opened: nothing counted yet")
                return dict(self._last_counters)
            with self._using() as sensor:
                return self._read_counters(sensor)

    # ---- inside ----------------------------------------------------------------------

    def _require_open(self) -> None:
        if self._state != "open":
            raise SensorStateError(f"the sensor {self._name!r} is {self._state}: open() it first")

    class _Use:
        """Marks a call that uses the bridge's handles, so that close() waits for it."""

        __slots__ = ("sensor", "owner")

        def __init__(self, owner: "Sensor") -> None:
            self.owner = owner
            with owner._lock:
                owner._require_open()
                owner._busy += 1
                assert owner._sensor is not None
                self.sensor: int = owner._sensor

        def __enter__(self) -> int:
            return self.sensor

        def __exit__(self, *exc: object) -> None:
            with self.owner._lock:
                self.owner._busy -= 1
                self.owner._changed.notify_all()

    def _using(self) -> "Sensor._Use":
        return Sensor._Use(self)

    def _check(self, status: int, doing: str) -> None:
        if status == 0:
            return
        error = SensorTimeoutError if status == STATUS["TIMED_OUT"] else SensorError
        raise error(status, _bridge.status_text(status), doing)

    @staticmethod
    def _checked_params(path: Optional[Path]) -> Optional[Path]:
        """Errors a user can fix before SR_API sees the file."""
        if path is None:
            return None
        if not path.exists():
            raise FileNotFoundError(2, "parameter-set file not found", str(path))
        if path.is_dir():
            raise IsADirectoryError(21, "the parameter-set path is a folder", str(path))
        return path

    @staticmethod
    def _model_of(lines: List[str]) -> Tuple[Optional[str], Optional[str]]:
        for line in lines:
            match = _MODEL_LINE.search(line)
            if match:
                return match.group(1).strip(), match.group(2).strip()
        return None, None

    def _load(self, sensor: int, params: Path) -> None:
        self._check(call("veltrane_sensor_load_parameter_set", sensor, os.fsencode(params)),
                    f"loading the parameter set {str(params)!r}")

    def _configure(self, sensor: int, profiles: int, image_type: str) -> None:
        self._check(call("veltrane_sensor_configure_image_acquisition", sensor, profiles,
                         IMAGE_KINDS[image_type]),
                    f"configuring {profiles} profiles per {image_type} image")
        self._check(call("veltrane_sensor_apply_parameter_set", sensor),
                    "sending the parameter set to the sensor")

    def _set_limit(self, sensor: int, limit: Optional[int]) -> None:
        self._check(call("veltrane_sensor_set_record_limit", sensor, 0 if limit is None else limit + 1),
                    "setting the image limit")

    def _reconfigure(self, *, params: Optional[Path] = None, load: bool = False,
                     image_type: Optional[str] = None, profiles: Optional[int] = None) -> None:
        """Store a setting; while open (and not acquiring) apply it at once,
        keeping the old value when SR_API refuses it."""
        with self._lock:
            new_type = self._image_type if image_type is None else image_type
            new_profiles = self._profiles if profiles is None else profiles
            new_params = params if load else self._params
            if self._state == "open":
                if self._acquiring:
                    raise SensorStateError("stop the acquisition before changing its settings")
                checked = self._checked_params(new_params) if load else None
                with self._using() as sensor:
                    if checked is not None:
                        self._load(sensor, checked)
                    self._configure(sensor, new_profiles, new_type)
            elif self._state != "closed":
                raise SensorStateError(f"the sensor {self._name!r} is {self._state}")
            self._image_type, self._profiles, self._params = new_type, new_profiles, new_params

    def _start_locked(self, sensor: int) -> None:
        if self._acquiring:
            raise SensorStateError("the acquisition runs already")
        _bridge.LogRoute.refresh()  # the lines of the first images go where logging wants them
        # Safe while nothing is acquired: no record is being filled.
        call("veltrane_sensor_clear_records_through", sensor, _UINT64_MAX)
        # Read before the start: its first images may begin before it returns.
        counters = self._bridge_counters(sensor)
        status = call("veltrane_sensor_start_acquisition", sensor)
        if status == STATUS["ACQUIRING"]:
            raise SensorStateError("the acquisition runs already (started elsewhere)")
        self._check(status, "starting the acquisition")
        self._handed_out = int(counters.last_sequence)
        self._losses_at_start = int(counters.connections_lost)
        self._acquiring = True

    def _enter_consumer(self) -> None:
        with self._using() as sensor:
            with self._lock:
                if not self._acquiring:
                    self._start_locked(sensor)
                    self._auto_started = True
                self._consumers += 1

    def _leave_consumer(self) -> None:
        with self._lock:
            self._consumers -= 1
            stop = self._consumers == 0 and self._auto_started and self._state == "open"
        if stop:
            self._stop_quietly()

    def _stop_quietly(self) -> None:
        """Stop after an interrupt or at the end of a grab or stream; a
        refusal is logged (the caller's own outcome matters more)."""
        with self._lock:
            if self._state != "open":
                return
            self._acquiring = self._auto_started = False
            sensor = self._sensor
            self._busy += 1
        try:
            status = call("veltrane_sensor_stop_acquisition", sensor)
            if status != 0:
                _bridge.bridge_logger.warning("stopping %s: status %d: %s", self._address, status,
                                              _bridge.status_text(status))
        finally:
            with self._lock:
                self._busy -= 1
                self._changed.notify_all()

    def _next_image(self, timeout: Optional[float]) -> Optional[Image]:
        """The next image after the newest handed out; None when the
        acquisition was stopped or the sensor closed meanwhile."""
        deadline = None if timeout is None else time.monotonic() + timeout
        found = ctypes.c_uint64()
        record = ctypes.c_void_p()
        while True:
            _bridge.LogRoute.refresh()  # logging configured meanwhile gets the lines from now on
            with self._lock:
                if self._state != "open":
                    return None
                # The bridge ends only waits that run at the stop: one that
                # landed between two slices (or while the caller handled an
                # image) is seen here. What was stored before it is still
                # handed out, each looked for once, then the stream ends.
                stopped = not self._acquiring
            slice_ms = 0 if stopped else _WAIT_SLICE_MS
            if deadline is not None:
                slice_ms = max(0, min(slice_ms, math.ceil((deadline - time.monotonic()) * 1000)))
            with self._using() as sensor:
                after = self._handed_out
                status = call("veltrane_sensor_wait_for_record", sensor, after, 1, slice_ms,
                              ctypes.byref(found))
                if status == 0:
                    taken = self._claim(sensor, found.value, record)
                    if taken is not None:
                        try:
                            return self._image_from(record, taken)
                        finally:
                            call("veltrane_record_release", record)
                    continue
            if status == STATUS["TIMED_OUT"]:
                if stopped:
                    return None
                if self._lost_since_start():
                    # Lost between two slices (or while the caller handled
                    # an image), so no wait was ended by it.
                    status = STATUS["CONNECTION_LOST"]
                    with self._lock:
                        self._acquiring = self._auto_started = False
                    self._check(status, "waiting for an image")
                if deadline is not None and time.monotonic() >= deadline:
                    raise SensorTimeoutError(status, _bridge.status_text(status),
                                             f"waiting {timeout:g} s for an image")
                continue
            if status in _ENDS_STREAM or status == STATUS["CANCELLED"]:
                with self._lock:
                    if self._state != "open" or status in _ENDS_STREAM:
                        return None
                continue  # cancelled by another thread's wait-ending: wait on
            with self._lock:
                if status in (STATUS["DISCONNECTED"], STATUS["CONNECTION_LOST"],
                              STATUS["SESSION_ENDED"]):
                    self._acquiring = self._auto_started = False
            self._check(status, "waiting for an image")

    def _claim(self, sensor: int, sequence: int, record: ctypes.c_void_p) -> Optional[int]:
        """Takes record `sequence` if no other consumer took it or a newer
        one; returns how many were skipped before it, or None to wait again."""
        with self._lock:
            if sequence <= self._handed_out:
                return None
            status = call("veltrane_sensor_take_record", sensor, sequence, ctypes.byref(record))
            if status != 0:
                return None  # dropped by the limit meanwhile: the wait finds the next
            skipped = sequence - self._handed_out - 1
            self._handed_out = sequence
            self._skipped += skipped
            # The store keeps only what is not handed out yet.
            call("veltrane_sensor_clear_records_through", sensor, sequence)
            return skipped

    def _image_from(self, record: ctypes.c_void_p, skipped: int) -> Image:
        info = _bridge.RecordInfo()
        info.size = ctypes.sizeof(info)
        self._check(call("veltrane_record_get_info", record, ctypes.byref(info)), "reading an image")
        height, width = int(info.height), int(info.width)
        kind = "zmap" if info.image_type in DATA_TYPE_PLANES["zmap"] else "profile"
        planes = _PLANES[kind]
        filled: Dict[str, Any] = {
            name: self._fill(record, planes[name], height, width)
            for name in DATA_TYPE_PLANES[kind].get(info.image_type, ("heights",))}
        meta = None
        meta_bytes = int(info.plane_values[PLANE["META_DATA"]])
        if info.meta_data_size > 0 and meta_bytes > 0:
            dtype = meta_data_dtype(int(info.meta_data_size))
            raw = np.empty(meta_bytes // dtype.itemsize * dtype.itemsize, np.uint8)
            self._fill_into(record, PLANE["META_DATA"], raw)
            meta = raw.view(dtype)
        flags = int(info.flags)
        model = SENSOR_MODELS.get(self._model or "")
        transport = _f32(info.transport_resolution) if flags & FLAG["TRANSPORT_RESOLUTION"] \
            else math.nan
        if kind == "zmap":
            known = flags & FLAG["ZMAP_RESOLUTION"]
            resolution = Resolution(_f32(info.zmap_horizontal_resolution) if known else math.nan,
                                    transport,
                                    _f32(info.zmap_vertical_resolution) if known else math.nan)
        else:
            resolution = _profile_resolution(model, transport)
        origin = Origin(int(info.origin_x), int(info.origin_y)) if flags & FLAG["ORIGIN"] else None
        return Image(kind=kind, sequence=int(info.sequence),
                     received_at=info.last_packet_ns / 1e9 + self._clock_offset,
                     first_packet_at=info.first_packet_ns / 1e9 + self._clock_offset,
                     skipped=skipped, resolution=resolution, origin=origin, meta=meta,
                     image_data_type=int(info.image_type), model=model,
                     heights=filled["heights"], intensity=filled.get("intensity"),
                     laser_line_thickness=filled.get("laser_line_thickness"))

    def _fill(self, record: ctypes.c_void_p, plane: int, height: int, width: int) -> np.ndarray:
        values = np.empty((height, width), np.uint16)
        self._fill_into(record, plane, values)
        return values

    def _fill_into(self, record: ctypes.c_void_p, plane: int, values: np.ndarray) -> None:
        copied = ctypes.c_int64()
        self._check(call("veltrane_record_fill", record, plane, values.ctypes.data, values.nbytes,
                         ctypes.byref(copied)), "copying an image")
        if copied.value < values.size:  # a complete record fills every value; never seen
            values.reshape(-1)[copied.value:] = 0

    def _lost_since_start(self) -> bool:
        """Whether the connection was lost since this object's last start."""
        with self._lock:
            if self._state != "open":
                return False
            with self._using() as sensor:
                return int(self._bridge_counters(sensor).connections_lost) > self._losses_at_start

    def _bridge_counters(self, sensor: Optional[int]) -> Any:
        counters = _bridge.Counters()
        counters.size = ctypes.sizeof(counters)
        self._check(call("veltrane_sensor_get_counters", sensor, ctypes.byref(counters)),
                    "reading the counters")
        return counters

    def _read_counters(self, sensor: Optional[int]) -> Dict[str, int]:
        counters = self._bridge_counters(sensor)
        return {"packets": int(counters.packets), "profiles": int(counters.profiles),
                "images": int(counters.records_completed), "dropped": int(counters.records_dropped),
                "skipped": self._skipped, "stored": int(counters.records_stored),
                "packets_dropped": int(counters.packets_dropped),
                "errors": int(counters.error_messages),
                "last_sequence": int(counters.last_sequence),
                "last_completed_sequence": int(counters.last_completed_sequence)}


def _profile_resolution(model: Optional[SensorModel], transport: float) -> Resolution:
    if model is None:
        return Resolution(math.nan, transport, math.nan)
    return Resolution(model.column_pitch_mm, transport, model.row_pitch_mm / model.row_subpixels)
