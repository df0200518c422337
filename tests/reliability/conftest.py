"""Fixtures of the reliability tests, run through the whole stack: the
extension module, the bridge library and the virtual sensor."""

import gc
import pathlib
import sys
import weakref

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import corvane  # noqa: E402
from reliability_support import fresh_address, fresh_name  # noqa: E402


@pytest.fixture
def sim():
    """corvane_sim with injected failures, absent addresses and the journal
    forgotten before and after the test."""
    import corvane_sim

    corvane_sim.reset()
    yield corvane_sim
    corvane._set_median_filter_kernel_size(1, 1)
    corvane._set_smoothing_filter_level(0)
    corvane_sim.reset()


@pytest.fixture
def params(tmp_path):
    """A small, fast parameter set: 64 columns, short exposure."""
    path = tmp_path / "fast.toml"
    path.write_text("[acquisition]\nprofile_rate = 1000000\n"
                    "[roi]\norigin_x = 992\nwidth = 64\nheight = 16\n"
                    "[exposure]\ntime_us = 5\n")
    return str(path)


@pytest.fixture
def make_sensor(sim):
    """Factory of SmartRay objects with a fresh name and address each. Objects
    still alive at the end are released, so that the next test starts with no
    live manager."""
    made = []

    def make(name=None, ip_addr=None, **kwargs):
        obj = corvane.SmartRay(fresh_name() if name is None else name,
                              ip_addr=fresh_address() if ip_addr is None else ip_addr, **kwargs)
        made.append(weakref.ref(obj))
        return obj

    yield make
    gc.collect()
    for ref in made:
        obj = ref()
        if obj is not None:
            obj.__del__()

