"""SmartRay.get_roi calls the bridge without ctypes: its results, its
refusals and its threads must be those of the ctypes binding."""

import ctypes
import threading

import pytest

import corvane

ROUNDS = 2000


@pytest.mark.parametrize("status", [-5, 3])
def test_a_refused_call_raises_its_status_and_reads_no_results(sim, connected, status):
    sim.fail_next("SR_API_GetROI", status)
    with pytest.raises(corvane.SmartRayException) as caught:
        connected.get_roi()
    assert caught.value.error_code == status
    assert connected.get_roi()[1] > 0  # the next call is a plain one again


@pytest.mark.parametrize("handle", [1.5, object(), [0]])
def test_a_handle_the_bridge_never_made_is_refused_as_the_binding_refuses_it(sensor, handle):
    holders = [ctypes.c_int() for _ in range(4)]
    with pytest.raises(ctypes.ArgumentError) as expected:
        corvane._sensor_get_roi(handle, *map(ctypes.byref, holders))
    real = sensor._sensor
    sensor._sensor = handle
    try:
        with pytest.raises(ctypes.ArgumentError) as caught:
            sensor.get_roi()
    finally:
        sensor._sensor = real
    assert str(caught.value) == str(expected.value)


def test_threads_on_one_object_each_read_a_whole_region(connected):
    # One thread sets two regions by turns; the readers must only ever see
    # one of them whole (results of one call never mixed with another's).
    _, width, _, height = connected.get_roi()
    regions = [(0, width, 0, height), (3, width - 7, 2, height - 5)]
    done = threading.Event()
    seen, errors = set(), []

    def write():
        for round_ in range(ROUNDS):
            connected.set_roi(*regions[round_ % 2])
        done.set()

    def read():
        try:
            while not done.is_set():
                seen.add(connected.get_roi())
        except Exception as error:  # handed to the test's thread
            errors.append(error)

    readers = [threading.Thread(target=read) for _ in range(4)]
    writer = threading.Thread(target=write)
    for thread in readers + [writer]:
        thread.start()
    for thread in readers + [writer]:
        thread.join(60)
    assert not errors
    assert seen <= set(regions) and seen
