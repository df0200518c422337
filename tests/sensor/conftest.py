"""Fixtures of the tests of corvane_tools.Sensor against the virtual sensor."""
import itertools
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

corvane_sim = pytest.importorskip("corvane_sim")

_addresses = itertools.count(1)


@pytest.fixture
def address():
    """An address no other test used: corvane_sim finds the sensor by it."""
    n = next(_addresses)
    return f"10.140.{n // 250}.{n % 250 + 1}"


@pytest.fixture
def params(tmp_path):
    """write(text, name="params.toml") -> the path of a parameter-set file."""
    def write(text, name="params.toml"):
        path = tmp_path / name
        path.write_text(text)
        return path
    return write


@pytest.fixture
def sim():
    corvane_sim.reset()
    yield corvane_sim
    corvane_sim.reset()
