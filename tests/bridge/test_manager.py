"""Manager lifecycle, the registry and the filter settings."""

import ctypes

import numpy as np
import pytest

from veltrane_ctypes import ERROR_FATAL, ERROR_NONE, fresh_address


def point_cloud(n=2):
    return np.arange(n * 3, dtype=np.float32).reshape(n, 3)


def test_create_logs_the_version_and_registers_the_callbacks_in_order(lib, sim, capfd):
    sim.reset()
    manager = lib.sensor_manager_create()
    try:
        assert manager
        out = capfd.readouterr().out
        version = ctypes.c_char_p()
        assert sim.lib.SR_API_GetAPIVersion(ctypes.byref(version)) == 0
        assert f"using Smartray API {version.value.decode()}" in out.split("\n")
        calls = [entry.split("(")[0] for entry in sim.journal()]
        assert calls[:6] == ["SR_API_Initalize", "SR_API_GetAPIVersion",
                             "SR_API_RegisterLiveImageCB", "SR_API_RegisterPilImageCB",
                             "SR_API_RegisterPointCloudCB", "SR_API_RegisterZilImageCB"]
    finally:
        lib.free_sensor_manager(manager)


@pytest.mark.parametrize("failing, requested", [
    ("SR_API_Initalize", ["SR_API_Initalize"]),
    ("SR_API_GetAPIVersion", ["SR_API_Initalize", "SR_API_GetAPIVersion"]),
])
def test_failing_start_returns_no_manager_and_registers_nothing(lib, sim, capfd, failing, requested):
    sim.reset()
    sim.fail_next(failing, -11, "cannot start")
    manager = lib.sensor_manager_create()
    kind, text = _take(lib)
    assert manager is None
    assert (kind, text) == (ERROR_FATAL, "FATAL: cannot start Error code:-11")
    calls = [entry.split("(")[0] for entry in sim.journal()]
    assert calls[:len(requested)] == requested
    assert not any(call.startswith("SR_API_Register") for call in calls)
    assert "FATAL: cannot start Error code:-11\n" in capfd.readouterr().out


def _take(lib):
    import veltrane_ctypes
    return veltrane_ctypes.take_last_error(lib)


def test_free_null_does_nothing(lib, sim, capfd):
    sim.reset()
    capfd.readouterr()
    lib.free_sensor_manager(None)
    assert capfd.readouterr().out == ""
    assert sim.journal() == []


def test_free_shuts_down_and_destroys_every_sensor(bridge, sim):
    sensors = [bridge.sensor() for _ in range(3)]
    for sensor in sensors:
        assert sim.deliver_point_cloud(sensor.address, point_cloud(), 1) == 0
    bridge.log()
    sim.clear_journal()
    bridge.close()
    out = bridge.log()
    assert out.startswith("teardown API\n")
    assert out.count("--- Point Cloud deleted. \n") == 3
    assert [e.split("(")[0] for e in sim.journal()] == ["SR_API_Exit"]
    bridge.open()


def test_failing_exit_is_logged_and_the_sensors_still_destroyed(bridge, sim):
    sensor = bridge.sensor()
    assert sim.deliver_point_cloud(sensor.address, point_cloud(), 1) == 0
    bridge.log()
    sim.fail_next("SR_API_Exit", -4, "exit failed")
    bridge.close()
    lines = bridge.lines()
    assert lines[:2] == ["teardown API", "FATAL: exit failed Error code:-4"]
    assert "--- Point Cloud deleted. " in lines
    assert bridge.last_error()[0] == ERROR_NONE
    bridge.open()


def test_free_with_other_managers_live_releases_its_own_sensors_only(bridge, lib, sim):
    other = lib.sensor_manager_create()
    address = fresh_address()
    handle = lib.sensor_create(other, b"other", 0, address.encode(), 40)
    assert handle
    assert lib.sensor_try_connect(handle, 60) == 0
    mine = bridge.sensor()
    mine.connect()
    assert sim.deliver_point_cloud(address, point_cloud(), 1) == 0
    assert sim.deliver_point_cloud(mine.address, point_cloud(), 1) == 0
    bridge.log()
    sim.clear_journal()
    lib.free_sensor_manager(other)
    # Its sensor was stopped, disconnected and destroyed; SR_API stays up.
    assert bridge.lines() == ["Stop acquisition", "stop sensor connection",
                              "--- Point Cloud deleted. ", ""]
    assert [e for e in sim.journal() if not e.startswith("SR_API_GetErrorMsg")] == [
        'SR_API_StopAcquisition("other") = 0', 'SR_API_DisconnectSensor("other") = 0']
    assert sim.deliver_point_cloud(address, point_cloud(), 1) == -1
    # The other manager's sensor still works.
    assert sim.deliver_point_cloud(mine.address, point_cloud(), 1) == 0
    assert mine.call("sensor_get_roi", *[ctypes.pointer(ctypes.c_int32()) for _ in range(4)]) == 0
    bridge.close()
    assert bridge.log().count("--- Point Cloud deleted. ") == 2
    bridge.open()


@pytest.mark.parametrize("handle", ["freed", "unknown"])
def test_free_of_a_freed_or_unknown_manager_does_nothing(bridge, lib, sim, capfd, handle):
    other = lib.sensor_manager_create()
    if handle == "freed":
        lib.free_sensor_manager(other)
    else:
        lib.free_sensor_manager(other)
        other = ctypes.c_void_p(0x5EED)
    sensor = bridge.sensor()
    capfd.readouterr()
    sim.clear_journal()
    lib.free_sensor_manager(other)
    assert capfd.readouterr().out == ""
    assert sim.journal() == []
    assert sim.send_message(sensor.address, 2, 0, 0, "still registered") == 0


def test_sensor_of_no_manager_goes_with_the_last_one(bridge, lib, sim):
    other = lib.sensor_manager_create()
    address = fresh_address()
    assert lib.sensor_create(None, b"nobody", 0, address.encode(), 40)
    assert sim.deliver_point_cloud(address, point_cloud(), 1) == 0
    bridge.log()
    lib.free_sensor_manager(other)  # not the last: the session's sensor stays
    assert sim.deliver_point_cloud(address, point_cloud(), 1) == 0
    assert "--- Point Cloud deleted. " not in bridge.lines()
    bridge.close()
    assert bridge.log().count("--- Point Cloud deleted. ") == 2
    bridge.open()


def test_create_accepts_any_manager_argument(bridge, lib, sim):
    address = fresh_address()
    assert lib.sensor_create(None, b"nullmanager", 3, address.encode(), 40)
    assert sim.send_message(address, 2, 0, 0, "info") == 0


def test_registry_keeps_creation_order(bridge, sim):
    sensors = [bridge.sensor(name=f"order{i}") for i in range(3)]
    for sensor in sensors:
        sensor.connect()
    sim.clear_journal()
    sim.fail_next("SR_API_LoadCalibrationDataFromSensor", -2, "boom")
    sensors[0].call("sensor_load_calibration_data_from_device")
    stops = [e for e in sim.journal() if e.startswith("SR_API_StopAcquisition")]
    assert stops == [f'SR_API_StopAcquisition("order{i}") = 0' for i in range(3)]


@pytest.mark.parametrize("kernel, level, expected", [
    (None, None, "SR_API_MedianFilter(1, 1, 1, 4, 2, *, *) = 0"),
    ((3, 5), None, "SR_API_MedianFilter(3, 5, 1, 4, 2, *, *) = 0"),
    (None, 2, "SR_API_SmoothImage(*, 4, 2, 2) = 0"),
])
def test_filter_settings_reach_the_next_packet(bridge, lib, sim, kernel, level, expected):
    lib.set_median_filter_kernel_size(1, 1)
    lib.set_smoothing_filter_level(0)
    try:
        if kernel:
            lib.set_median_filter_kernel_size(*kernel)
        if level is not None:
            lib.set_smoothing_filter_level(level)
        sensor = bridge.sensor()
        sim.clear_journal()
        assert sensor.deliver_profile(1, np.ones((2, 4), dtype=np.uint16)) == 0
        filters = bridge.journal("SR_API_MedianFilter") + bridge.journal("SR_API_SmoothImage")
        assert expected in filters
        if level is None:
            assert "SR_API_SmoothImage(*, 4, 2, 0) = 0" in filters
    finally:
        lib.set_median_filter_kernel_size(1, 1)
        lib.set_smoothing_filter_level(0)
