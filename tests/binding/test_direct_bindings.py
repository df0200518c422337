"""Bindings that no SmartRay method uses, called the way scripts call them,
and how the bindings treat the interpreter lock."""

import ctypes
import threading
import time

import numpy as np
import pytest

import corvane

SmartRay = corvane.SmartRay
PROFILE_ONLY = 1


@pytest.fixture
def record(sim, connected, params, address):
    """The address of a complete profile image of 2 x 3 values in the store."""
    connected.prepare_acquisition(params, 2)
    connected.start_acquisition()
    connected.stop_acquisition()
    connected.clear_image_data_cache()
    sim.deliver_profile_packet(address, PROFILE_ONLY, np.array([[1, 2, 3], [4, 5, 6]], dtype=np.uint16))
    handle = corvane._sensor_get_last_image_data(connected._sensor)
    assert isinstance(handle, int)
    return handle


def size_of(handle):
    width, height = ctypes.c_int(), ctypes.c_int()
    assert corvane._get_full_image_size(handle, ctypes.pointer(width), ctypes.pointer(height)) is None
    return width.value, height.value


@pytest.mark.parametrize("allocate, free, fill", [
    ("_allocate_profile_raw_data_buffer", "_free_profile_raw_data_buffer", "_fill_profile_raw_data"),
    ("_allocate_zmap_raw_data_buffer", "_free_zmap_raw_data_buffer", "_fill_profile_raw_data"),
])
def test_raw_data_buffer_of_the_record_size(record, allocate, free, fill):
    buffer = getattr(corvane, allocate)(record)
    assert isinstance(buffer, int)
    try:
        assert getattr(corvane, fill)(record, buffer, 6) == 6
        values = ctypes.cast(buffer, ctypes.POINTER(ctypes.c_ushort))
        assert [values[i] for i in range(6)] == [1, 2, 3, 4, 5, 6]
        assert corvane._fill_zmap_raw_data(record, buffer, 6) == 0  # the record has no ZMap plane
    finally:
        assert getattr(corvane, free)(buffer) is None


def test_fill_copies_at_most_the_count(record):
    target = (ctypes.c_ushort * 6)()
    assert corvane._fill_profile_raw_data(record, target, 4) == 4
    assert list(target) == [1, 2, 3, 4, 0, 0]


def test_header_copy_has_the_size_and_no_values(record, connected):
    copy = corvane._sensor_allocate_last_image_data(connected._sensor)
    try:
        assert size_of(copy) == size_of(record) == (3, 2)
        target = (ctypes.c_ushort * 6)()
        assert corvane._fill_profile_raw_data(copy, target, 6) == 0
    finally:
        assert corvane._deallocate_sensor_image_data(copy) is None


def test_header_copy_of_an_empty_store_is_none(sensor):
    assert corvane._sensor_allocate_last_image_data(sensor._sensor) is None


@pytest.mark.parametrize("binding, args", [
    ("_free_sensor_manager", (None,)),
    ("_deallocate_sensor_image_data", (None,)),
    ("_free_profile_raw_data_buffer", (None,)),
    ("_free_zmap_raw_data_buffer", (None,)),
    ("_set_median_filter_kernel_size", (1, 1)),
    ("_set_smoothing_filter_level", (0,)),
])
def test_no_result_bindings_accept_null_and_return_none(sim, binding, args):
    assert getattr(corvane, binding)(*args) is None


def test_connect_binding_and_meta_data_export(sim, sensor, capfd, calls):
    assert corvane._sensor_connect(sensor._sensor) is None
    assert corvane._sensor_enable_meta_data_export(sensor._sensor, "any true object") is None
    out = capfd.readouterr().out
    assert "Sensor connected\n" in out and "Meta-data export = 1\n" in out
    assert calls("SR_API_ConnectSensor")[-1].endswith(", 60) = 0")
    sensor.disconnect()


def test_other_threads_run_while_a_binding_blocks(sim, connected, make_sensor):
    # The wait polls for two seconds until its time-out.  Were the interpreter
    # lock held during the call, this thread could not run before it ended.
    other = make_sensor()
    entering = threading.Event()
    outcome = []

    def wait():
        entering.set()
        try:
            connected.wait_for_acquisition(1, 2000, 50)
        except corvane.SmartRayFatalError as error:
            outcome.append(str(error))

    waiter = threading.Thread(target=wait)
    waiter.start()
    entering.wait(timeout=60)
    time.sleep(0.2)  # let the waiter get into the foreign call
    assert corvane._sensor_get_last_image_data(other._sensor) is None
    ran_during_wait = waiter.is_alive()
    waiter.join(timeout=120)
    assert ran_during_wait
    assert outcome == ["FATAL: FAIL: Acquisition timeout reached!"]


def test_method_defaults_reach_the_bindings(monkeypatch):
    seen = []
    for binding in ["_sensor_try_connect", "_sensor_wait_for_acquisition_cycle",
                    "_sensor_configure_3d_image_acquisition", "_sensor_apply_parameter_set"]:
        monkeypatch.setattr(corvane, binding, lambda *args, _name=binding: seen.append((_name, args)))
    obj = SmartRay.__new__(SmartRay)
    obj._manager = None
    obj._sensor = 77
    obj.connect()
    obj.wait_for_acquisition()
    obj.configure_acquisition(500)
    assert seen == [("_sensor_try_connect", (77, 60)),
                    ("_sensor_wait_for_acquisition_cycle", (77, 1, 15000, 100)),
                    ("_sensor_configure_3d_image_acquisition", (77, 500, 0)),
                    ("_sensor_apply_parameter_set", (77,))]
