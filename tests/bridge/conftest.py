"""Fixtures for the bridge tests: the bridge library through ctypes, driven
against the virtual sensor that corvane_sim controls in this process."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import veltrane_ctypes  # noqa: E402


@pytest.fixture(scope="session")
def sim():
    corvane_sim = pytest.importorskip("corvane_sim")
    return corvane_sim


@pytest.fixture(scope="session")
def lib(sim):
    return veltrane_ctypes.load(sim)


@pytest.fixture
def bridge(lib, sim, capfd):
    """A fresh SR_API session: one manager, freed (with its sensors) afterwards."""
    sim.reset()
    session = veltrane_ctypes.Bridge(lib, sim, capfd)
    session.open()
    yield session
    session.close()
    sim.reset()
