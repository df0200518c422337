"""Fixtures of the filter tests: the SR_API library loaded through ctypes."""

import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from filters_support import Filters, find_library  # noqa: E402


@pytest.fixture(scope="session")
def filters():
    return Filters(find_library())


@pytest.fixture(scope="session")
def noisy():
    """Random values over the whole range with runs of 0, 65535 and repeated values."""

    def make(height, width, seed=0):
        rng = np.random.default_rng(seed)
        image = rng.integers(0, 65536, size=(height, width), dtype=np.uint16)
        pick = rng.integers(0, 8, size=image.shape)
        image[pick == 0] = 0
        image[pick == 1] = 65535
        image[pick == 2] = 1
        image[pick == 3] = 65534
        image[pick == 4] = 1000
        return image

    return make
