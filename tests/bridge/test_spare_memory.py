"""Spare image memory through ctypes with the virtual sensor acquiring:
while it acquires, the blocks of cleared records are kept (at most two
records' worth) and veltrane_sensor_release_spare_memory frees them; the
endings of an acquisition free them and keep none after; the records keep
their values throughout."""

import ctypes

import numpy as np
import pytest

from veltrane_ctypes import counters, take_record, wait_for_record

WIDTH, PROFILES = 64, 10
RECORD_BYTES = WIDTH * PROFILES * 2  # one 16-bit plane (type 1)


def release(sensor):
    freed = ctypes.c_uint64(12345)
    assert sensor.call("veltrane_sensor_release_spare_memory", ctypes.byref(freed)) == 0
    return freed.value


@pytest.fixture
def acquiring(bridge, lib, tmp_path):
    sensor = bridge.sensor(name="spare")
    sensor.connect()
    params = tmp_path / "params.toml"
    params.write_text("[acquisition]\nprofile_rate = 0\nprofile_image_type = 1\n"
                      f"[roi]\nwidth = {WIDTH}\n")
    assert sensor.call("veltrane_sensor_load_parameter_set", str(params).encode()) == 0
    assert sensor.call("veltrane_sensor_configure_image_acquisition", PROFILES, 0) == 0
    assert sensor.call("veltrane_sensor_start_acquisition") == 0
    assert wait_for_record(lib, sensor.handle, count=3, timeout_ms=60000)[0] == "STATUS_OK"
    try:
        yield sensor
    finally:
        sensor.call("veltrane_sensor_stop_acquisition")


def clear_completed(lib, sensor):
    newest = counters(lib, sensor.handle)["last_completed_sequence"]
    assert sensor.call("veltrane_sensor_clear_records_through", ctypes.c_uint64(newest)) == 0


def test_cleared_records_leave_at_most_two_records_of_spare_memory(acquiring, lib):
    freed = []
    for _ in range(2000):
        assert wait_for_record(lib, acquiring.handle, count=3, timeout_ms=60000)[0] == "STATUS_OK"
        clear_completed(lib, acquiring)
        freed.append(release(acquiring))
        if freed[-1] > 0:
            break
    assert 0 < freed[-1] <= 2 * RECORD_BYTES
    assert all(value % RECORD_BYTES == 0 for value in freed)  # whole records' blocks
    # Only clears and releases give blocks back: none came between the two calls.
    assert release(acquiring) == 0


def test_a_record_held_across_clears_keeps_its_values(acquiring, lib, sim):
    status, held = take_record(lib, acquiring.handle)
    assert status == "STATUS_OK"
    with held:
        before = held.plane("PLANE_PROFILE").copy()
        for _ in range(20):
            assert wait_for_record(lib, acquiring.handle, count=2, timeout_ms=60000)[0] == "STATUS_OK"
            clear_completed(lib, acquiring)
        np.testing.assert_array_equal(held.plane("PLANE_PROFILE"), before)
    assert counters(lib, acquiring.handle)["records_completed"] > 20


@pytest.mark.parametrize("ending", ["veltrane_sensor_stop_acquisition", "veltrane_sensor_disconnect"])
def test_the_end_of_the_acquisition_frees_the_spare_memory_and_keeps_none(acquiring, lib, ending):
    clear_completed(lib, acquiring)
    assert acquiring.call(ending) == 0
    acquiring.clear()  # what is left goes now, after the ending
    assert release(acquiring) == 0


def test_a_sensor_never_started_keeps_no_spare_memory(bridge):
    sensor = bridge.expecting("idle", 2)
    for value in (1, 2, 3):
        assert sensor.deliver_profile(1, np.full((2, 8), value, np.uint16)) == 0
    sensor.clear()
    assert release(sensor) == 0
