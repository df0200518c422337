"""Acquiring a series of images, each kept as its own array.

``SmartRay.fetch_image`` hands out the newest complete image as a view on a
buffer that the next fetch overwrites, and the bridge's wait counts records
from the oldest one in the store. ``acquire_images`` therefore clears the
store, starts, and for each image waits for one record more than it has seen
complete, fetches and copies; a sensor faster than the fetches makes it skip
images, never return one twice.
"""
from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Callable, Iterator, Optional

import numpy as np

from .render import ImageStats, image_stats

__all__ = ["AcquiredImage", "acquire_images"]


@dataclass(frozen=True)
class AcquiredImage:
    """One image of a series: its number (from 1), a copy of its values,
    the seconds since the previous image (since the start for the first),
    and its summary."""

    number: int
    image: np.ndarray
    seconds: float
    stats: ImageStats


def acquire_images(sensor, count: int, *, timeout_ms: int = 15000, step_ms: int = 10,
                   invalid_value: Optional[int] = 0,
                   clock: Callable[[], float] = time.perf_counter) -> Iterator[AcquiredImage]:
    """Start an acquisition on a prepared SmartRay and yield `count` images.

    The acquisition is stopped when the series ends, also when the caller
    stops iterating early. `timeout_ms` bounds the wait for each image and
    `step_ms` is the bridge's polling step.
    """
    from . import _exports

    if isinstance(count, bool) or not isinstance(count, int) or count < 1:
        raise ValueError(f"the image count must be a positive integer, got {count!r}")
    for name, value in (("timeout_ms", timeout_ms), ("step_ms", step_ms)):
        if isinstance(value, bool) or not isinstance(value, int) or not 0 < value < 2**31:
            raise ValueError(f"{name} must be a positive 32-bit integer, got {value!r}")

    sensor.clear_image_data_cache()
    try:
        # Started inside: a Ctrl-C that comes right after the start still stops it.
        sensor.start_acquisition()
        previous = clock()
        wanted = 1
        for number in range(1, count + 1):
            sensor.wait_for_acquisition(wanted, timeout_ms, step_ms)
            image = sensor.fetch_image().copy()
            # Records complete in order: every record up to this count is at
            # most as new as the one just fetched.
            wanted = _exports.full_image_count(sensor._sensor) + 1
            now = clock()
            item = AcquiredImage(number, image, now - previous,
                                 image_stats(image, invalid_value))
            previous = now
            yield item
    except BaseException as error:  # GeneratorExit too: the caller left the loop
        _exports.stop_after_failure(sensor, error)
        raise
    sensor.stop_acquisition()
