"""Fixtures of the virtual-sensor tests (helpers in sim_support)."""

import ctypes
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import corvane_sim  # noqa: E402
from sim_support import Api, lib, make_record  # noqa: E402


@pytest.fixture
def api():
    """SR_API initialised with recording callbacks; shut down afterwards."""
    corvane_sim.reset()
    a = Api()
    a.start()
    yield a
    assert lib.SR_API_Exit() == 0
    corvane_sim.reset()


@pytest.fixture
def record(api):
    """A connected sensor record with a fresh address."""
    r = make_record()
    assert lib.SR_API_ConnectSensor(ctypes.byref(r), 5) == 0
    return r
