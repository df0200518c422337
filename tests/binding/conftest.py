"""Fixtures for the tests of the corvane module, run through the whole stack:
the extension module, the bridge library and the virtual sensor."""

import gc
import itertools
import weakref

import pytest

import corvane

_addresses = (f"192.168.178.{n}" for n in itertools.cycle(range(10, 250)))
_names = (f"cam{n}" for n in itertools.count(1))


@pytest.fixture
def sim():
    """The virtual sensor's control module, with failures, absent addresses and
    the journal forgotten; the process-wide filters are back at their initial
    values afterwards."""
    import corvane_sim

    corvane_sim.reset()
    yield corvane_sim
    corvane._set_median_filter_kernel_size(1, 1)
    corvane._set_smoothing_filter_level(0)
    corvane_sim.reset()


@pytest.fixture
def calls(sim):
    """calls(function): the journal entries of one SR_API function."""
    def entries(function):
        return [entry for entry in sim.journal() if entry.startswith(function + "(")]

    return entries


@pytest.fixture
def params(tmp_path):
    """An empty parameter-set file: the virtual sensor's defaults."""
    path = tmp_path / "defaults.toml"
    path.write_text("")
    return str(path)


@pytest.fixture
def make_sensor(sim):
    """Factory of SmartRay objects with a fresh name and address each.

    The factory keeps no reference, so a test can delete its objects; any still
    alive at the end (held by a failure's traceback) are released explicitly,
    so that the next test starts without a live manager."""
    made = []

    def make(name=None, ip_addr=None, **kwargs):
        obj = corvane.SmartRay(name or next(_names), ip_addr=ip_addr or fresh_address(), **kwargs)
        made.append(weakref.ref(obj))
        return obj

    yield make
    gc.collect()
    for ref in made:
        obj = ref()
        if obj is not None:
            obj.__del__()


def fresh_address():
    return next(_addresses)


@pytest.fixture
def address():
    """The address of the `sensor` fixture's virtual sensor."""
    return fresh_address()


@pytest.fixture
def sensor(make_sensor, address):
    """One SmartRay object, not connected."""
    return make_sensor(ip_addr=address)


@pytest.fixture
def connected(sensor):
    sensor.connect()
    return sensor
