"""The viewer's hold on the sensor: one thread takes the newest image at
most `fps` times a second while a page watches, and keeps the acquisition
alive across a lost connection.

Only this thread reads images. Controls run on the callers' threads: those
that need the acquisition stopped (start, stop, region, image type) first
"hold" the thread, so that it has left its stream and waits, then act; the
exposure is set while the acquisition runs.

The sensor keeps at most one complete image waiting (max_images=1): the
acquisition never waits for the viewer, and what it takes is the newest.
"""
from __future__ import annotations

import contextlib
import threading
import time
from typing import Any, Callable, Dict, Generator, Iterator, List, Optional, cast

from .._bridge import STATUS
from ..errors import SensorError, SensorStateError, SensorTimeoutError
from ..image import Image
from ..sensor import Sensor

__all__ = ["Feed", "Refused"]

STALL_S = 1.0       # each wait's bound: a stop or close is seen at least this often
RECONNECT_S = 0.5   # between tries to connect again after a loss
_HOLD_POLL_S = 0.2  # a held thread that has not parked yet is stopped again this often


def _one_line(error: BaseException) -> str:
    """An error's text on one line, as the page shows it."""
    return " ".join(str(error).split())


class Refused(Exception):
    """A control that the sensor or the viewer's state refused; the text is
    meant for the page as it is."""


class Feed:
    def __init__(self, cam: Sensor, fps: float) -> None:
        if not fps > 0:
            raise ValueError(f"fps must be > 0, got {fps!r}")
        self._cam = cam
        self._interval = 1.0 / fps
        self._changed = threading.Condition()
        # Guarded by _changed:
        self._closing = False
        self._running = True     # the acquisition should run
        self._hold = 0           # controls waiting for the thread to park
        self._parked = False     # the thread waits, outside any stream
        self._watchers = 0       # pages that want frames
        self._due = 0.0          # time.monotonic() of the next take
        self._lost: Optional[str] = None
        self._latest: Optional[Image] = None
        self._taken = 0          # images taken so far
        self._listeners: List[Callable[[], None]] = []
        self._controls = threading.Lock()  # one control at a time
        self._thread = threading.Thread(target=self._run, name="corvane-view-feed", daemon=True)

    # ---- for the server -----------------------------------------------------

    def start(self) -> None:
        """Start the acquisition and the thread (the sensor must be open)."""
        self._cam.max_images = 1
        if not self._cam.is_acquiring:
            self._cam.start()
        self._thread.start()

    def close(self) -> None:
        """End the thread; the sensor stays open (its owner closes it)."""
        with self._changed:
            if self._closing:
                return
            self._closing = True
            self._changed.notify_all()
        while self._thread.is_alive():
            self._wake()
            self._thread.join(_HOLD_POLL_S)

    def listen(self, callback: Callable[[], None]) -> None:
        """callback() after each new image and each change of state, on the
        feed's thread or a control's: it must only hand over."""
        with self._changed:
            self._listeners.append(callback)

    def watch(self, change: int) -> None:
        """A page begins (+1) or ends (-1) wanting frames."""
        with self._changed:
            self._watchers = max(0, self._watchers + change)
            self._changed.notify_all()

    @property
    def latest(self) -> Optional[Image]:
        with self._changed:
            return self._latest

    @property
    def taken(self) -> int:
        with self._changed:
            return self._taken

    def state(self) -> Dict[str, Any]:
        """What the page shows besides the images."""
        with self._changed:
            lost, running = self._lost, self._running
        cam = self._cam
        settings: Dict[str, Any] = {"image_type": cam.image_type, "profiles": cam.profiles}
        counters: Optional[Dict[str, int]] = None
        if lost is None:
            try:
                settings["exposure_us"] = cam.exposure_us
                settings["roi"] = list(cam.roi)
            except (SensorError, SensorStateError):
                pass  # lost or closed meanwhile: the next state tells
        try:
            counters = cam.counters
        except SensorStateError:
            pass
        return {"running": running, "acquiring": cam.is_acquiring and lost is None,
                "lost": lost, "settings": settings, "counters": counters}

    # ---- controls (any thread) ---------------------------------------------

    def set_running(self, running: bool) -> None:
        with self._controls, self._held():
            if running:
                self._start("starting the acquisition")
            with self._changed:
                self._running = running

    def set_exposure(self, microseconds: int) -> None:
        with self._controls:
            self._check_connected()
            self._refusing(lambda: setattr(self._cam, "exposure_us", microseconds),
                           "setting the exposure")

    def set_roi(self, roi: Any) -> None:
        with self._controls:
            self._while_stopped(lambda: setattr(self._cam, "roi", roi), "setting the region")

    def set_image_type(self, kind: str) -> None:
        with self._controls:
            self._while_stopped(lambda: setattr(self._cam, "image_type", kind),
                                "setting the image type")

    # ---- inside ----------------------------------------------------------------

    def _check_connected(self) -> None:
        with self._changed:
            lost = self._lost
        if lost is not None:
            raise Refused(f"the sensor is not connected: {lost}")

    @staticmethod
    def _refusing(action: Callable[[], None], doing: str) -> None:
        try:
            action()
        except (SensorError, SensorStateError, ValueError, TypeError) as error:
            raise Refused(f"{doing} was refused: {_one_line(error)}") from None

    def _while_stopped(self, action: Callable[[], None], doing: str) -> None:
        with self._held():
            with self._changed:
                running = self._running
            try:
                self._refusing(action, doing)
            finally:
                if running:
                    self._start("starting the acquisition again")

    def _start(self, doing: str) -> None:
        """Start; a sensor found gone meanwhile (it went away while stopped)
        counts as lost: the thread connects again and starts then."""
        try:
            self._cam.start()
        except SensorError as error:
            if error.error_code == STATUS["NOT_CONNECTED"]:
                with self._changed:
                    self._running = True
                self._lose(error)
                raise Refused(f"{doing} was refused: the sensor is not connected; the viewer "
                              f"connects again as soon as it answers") from None
            raise Refused(f"{doing} was refused: {_one_line(error)}") from None
        except SensorStateError as error:
            raise Refused(f"{doing} was refused: {error}") from None

    @contextlib.contextmanager
    def _held(self) -> Iterator[None]:
        """The acquisition stopped and the thread parked outside its stream
        until the block ends."""
        self._check_connected()
        with self._changed:
            self._hold += 1
            self._changed.notify_all()
        try:
            while True:
                # Stopping ends the thread's wait for an image at once.
                self._refusing(self._cam.stop, "stopping the acquisition")
                with self._changed:
                    if self._changed.wait_for(lambda: self._parked or self._closing,
                                              _HOLD_POLL_S):
                        break
            self._check_connected()
            # Parked, the thread starts nothing more; a stream it began just
            # before may have started the acquisition again.
            self._refusing(self._cam.stop, "stopping the acquisition")
            yield
        finally:
            with self._changed:
                self._hold -= 1
                self._changed.notify_all()
            self._notify()

    def _wake(self) -> None:
        with self._changed:
            self._changed.notify_all()
        with contextlib.suppress(SensorError, SensorStateError):
            if self._cam.is_acquiring:
                self._cam.stop()

    def _notify(self) -> None:
        with self._changed:
            listeners = list(self._listeners)
        for callback in listeners:
            callback()

    def _ready(self) -> bool:
        """Whether the thread should take an image now (lock held)."""
        return (not self._hold and self._running and self._watchers > 0
                and time.monotonic() >= self._due)

    def _run(self) -> None:
        # Sensor.stream is a generator: closing it ends its part in the acquisition.
        stream: Optional[Generator[Image, None, None]] = None
        while True:
            with self._changed:
                while not self._closing and self._lost is None and not self._ready():
                    if stream is not None and self._hold:
                        break  # leave the stream before parking
                    self._parked = True
                    self._changed.notify_all()
                    wait = None
                    if not self._hold and self._running and self._watchers > 0:
                        wait = max(0.0, self._due - time.monotonic())
                    self._changed.wait(wait)
                self._parked = False
                closing, lost, hold = self._closing, self._lost, self._hold
            if stream is not None and (closing or hold or lost is not None):
                stream.close()  # a stream that started the acquisition stops it again
                stream = None
                if hold and not closing and lost is None:
                    continue
            if closing:
                return
            if lost is not None:
                self._reconnect()
                continue
            try:
                if stream is None:
                    stream = cast(Generator[Image, None, None],
                                  self._cam.stream(timeout=STALL_S))
                image = next(stream)
            except StopIteration:  # stopped by a control
                stream = None
                continue
            except SensorTimeoutError:  # no image for STALL_S: a slow line
                stream = None
                continue
            except (SensorError, SensorStateError) as error:
                stream = None
                self._lose(error)
                continue
            with self._changed:
                self._latest = image
                self._taken += 1
                self._due = time.monotonic() + self._interval
            self._notify()

    def _lose(self, error: BaseException) -> None:
        with self._changed:
            if self._closing:
                return
            self._lost = (f"the sensor at {self._cam.address} stopped answering "
                          f"({_one_line(error)}); waiting for it to come back")
        self._notify()

    def _reconnect(self) -> None:
        with contextlib.suppress(Exception):
            self._cam.close()
        while True:
            with self._changed:
                self._parked = True
                self._changed.notify_all()
                if self._changed.wait_for(lambda: self._closing, RECONNECT_S):
                    return
                self._parked = False
                running = self._running
            try:
                self._cam.open()
                if running:
                    self._cam.start()
            except (SensorError, SensorStateError, OSError):
                with contextlib.suppress(Exception):
                    self._cam.close()
                continue
            with self._changed:
                self._lost = None
                self._due = 0.0
            self._notify()
            return
