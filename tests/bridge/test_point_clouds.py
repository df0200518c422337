"""Point-cloud acquisition: preparation, hold-back, wait and save."""

import ctypes
import time

import numpy as np
import pytest

from veltrane_ctypes import ERROR_FATAL, ERROR_NONE, Background

HEADER = "id        p.x         p.y         p.z         Profile     Column    Intens.   LLT       "


def cloud(n, first=0.0):
    return (np.arange(n * 3, dtype=np.float32).reshape(n, 3) + first)


def data_lines(path):
    lines = path.read_text().split("\n")
    assert lines[:4] == ["", lines[1], "", HEADER]
    return [line for line in lines[4:] if line]


def ids(path):
    return [int(line[:10]) for line in data_lines(path)]


@pytest.fixture
def sensor(bridge):
    sensor = bridge.sensor(name="pc")
    sensor.connect()
    assert sensor.call("sensor_configure_3d_image_acquisition", 4, 0) == 0
    bridge.log()
    return sensor


def prepare(sensor, base, include_invalid=True, timeout=60000, step=5, resolution=0.25):
    assert sensor.call("sensor_prepare_point_clouds_acquisition", str(base).encode(), resolution,
                       include_invalid, False, timeout, step) == 0


def deliver(sensor, points, profiles, **arrays):
    return sensor.bridge.sim.deliver_point_cloud(sensor.address, points, profiles, **arrays)


def held(background):
    """True while the delivery is still held back (checked after a pause;
    a broken hold-back shows as an early return)."""
    time.sleep(0.3)
    return not background.done()


def test_prepare_reads_the_region_width_and_profile_count(sensor, sim, tmp_path):
    roi = [ctypes.c_int32() for _ in range(4)]
    sensor.call("sensor_get_roi", *[ctypes.byref(v) for v in roi])
    sim.clear_journal()
    prepare(sensor, tmp_path / "c", resolution=0.25)
    assert sensor.bridge.lines() == [">>> numberOfExpectedProfiles = 4",
                                     f">>> width = {roi[1].value}", ""]
    assert [e.split(" = ")[0] for e in sim.journal()] == [
        'SR_API_SetTransportResolution("pc", 0.25)', 'SR_API_GetROI("pc", *, *, *, *)',
        'SR_API_GetNumberOfProfilesToCapture("pc", *)']


def test_save_before_any_acquisition_uses_the_defaults(bridge, sensor, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert sensor.call("sensor_save_last_point_clound_acquisition") == 0
    text = (tmp_path / "Point_Cloud_data_0.txt").read_text()
    assert text == "\nNOTE: transportRes = 0.1\n\n" + HEADER + "\n"


def test_wait_then_save_writes_every_cloud_with_consecutive_ids(sensor, tmp_path):
    prepare(sensor, tmp_path / "scan", resolution=0.5)
    assert deliver(sensor, cloud(3), 2) == 0
    assert deliver(sensor, cloud(2, 100.0), 2) == 0
    sensor.bridge.log()
    assert sensor.call("sensor_point_clound_acquisition") == 0
    assert sensor.bridge.last_error() == (ERROR_NONE, "")
    assert sensor.call("sensor_save_last_point_clound_acquisition") == 0
    path = tmp_path / "scan_1.txt"
    assert path.read_text().split("\n")[1] == "NOTE: transportRes = 0.5"
    assert ids(path) == [1, 2, 3, 4, 5]
    out = sensor.bridge.log()
    assert out.startswith(".")
    assert out.count("--- Saving Point Cloud data to file... Done!\n") == 2
    assert out.count("--- Point Cloud deleted. \n") == 2


def test_callback_logs_around_the_stored_cloud(sensor, tmp_path):
    prepare(sensor, tmp_path / "log")
    sensor.bridge.log()
    assert deliver(sensor, cloud(1), 1) == 0
    assert sensor.bridge.lines() == ["*** Point Cloud callback(): pc", "--- Point Cloud data created. ",
                                     "*** callback() finished.", ""]


def test_invalid_points_take_no_ids(sensor, tmp_path):
    prepare(sensor, tmp_path / "inv", include_invalid=False)
    points = cloud(3)
    points[1, 0] = -1000000.0
    assert deliver(sensor, points, 1) == 0
    assert deliver(sensor, cloud(2), 1) == 0
    sensor.call("sensor_save_last_point_clound_acquisition")
    lines = data_lines(tmp_path / "inv_0.txt")
    assert [int(line[:10]) for line in lines] == [1, 2, 3, 4]
    # Without the optional arrays a line has the four first fields only.
    assert all(len(line) == 10 + 3 * 12 for line in lines)


def test_cloud_without_coordinates_writes_no_lines(sensor, sim, tmp_path):
    prepare(sensor, tmp_path / "nocoord")
    intensity = np.array([1, 2, 3], dtype=np.uint16)
    assert deliver(sensor, cloud(1), 1) == 0
    assert deliver(sensor, None, 1, intensity=intensity) == 0
    assert deliver(sensor, cloud(2), 1, intensity=intensity[:2]) == 0
    sensor.bridge.log()
    sensor.call("sensor_save_last_point_clound_acquisition")
    assert ids(tmp_path / "nocoord_0.txt") == [1, 2, 3]
    assert "WARN: point cloud without coordinates, no points written" in sensor.bridge.lines()


def test_hold_back_until_the_save(sensor, tmp_path):
    prepare(sensor, tmp_path / "hold")
    assert deliver(sensor, cloud(2), 4) == 0  # the point cloud is complete
    late = Background(deliver, sensor, cloud(1, 50.0), 4)
    assert held(late)
    assert sensor.call("sensor_save_last_point_clound_acquisition") == 0
    assert late.join() == 0
    assert ids(tmp_path / "hold_0.txt") == [1, 2]
    # The held packet now opens the next point cloud.
    sensor.bridge.log()
    sensor.call("sensor_save_last_point_clound_acquisition")
    assert ids(tmp_path / "hold_0.txt") == [1]


@pytest.mark.parametrize("release", ["stop", "disconnect", "free_sensor_manager", "fatal_report"])
def test_hold_back_never_outlives_the_acquisition(bridge, sensor, sim, tmp_path, release):
    prepare(sensor, tmp_path / "rel")
    assert deliver(sensor, cloud(2), 4) == 0
    late = Background(deliver, sensor, cloud(1), 4)
    assert held(late)
    disconnecting = None
    if release == "stop":
        assert sensor.call("sensor_stop_acquisition") == 0
    elif release == "disconnect":
        # On a thread of its own: SR_API waits there for the held callback,
        # so a hold-back that ignores the disconnection fails below instead
        # of hanging the run.
        disconnecting = Background(sensor.call, "sensor_disconnect")
    elif release == "free_sensor_manager":
        bridge.close()
    else:
        other = bridge.sensor(name="other")
        sim.fail_next("SR_API_LoadCalibrationDataFromSensor", -2, "boom")
        other.call("sensor_load_calibration_data_from_device")
        assert bridge.last_error()[0] == ERROR_FATAL
    assert late.join() == -1
    if disconnecting:
        assert disconnecting.join() == 0
    assert "WARN: point cloud packet dropped for sensor: pc" in bridge.log()
    if release == "free_sensor_manager":
        bridge.open()


def test_without_an_expected_count_packets_are_stored_at_once(bridge, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    sensor = bridge.sensor(name="free")
    for _ in range(3):
        assert bridge.sim.deliver_point_cloud(sensor.address, cloud(1), 5) == 0
    sensor.call("sensor_save_last_point_clound_acquisition")
    assert ids(tmp_path / "Point_Cloud_data_0.txt") == [1, 2, 3]


@pytest.mark.parametrize("timeout, step, dots", [(100, 30, 4), (90, 30, 3), (0, 0, 1), (-5, 10, 1)])
def test_wait_times_out_after_its_steps(sensor, tmp_path, timeout, step, dots):
    prepare(sensor, tmp_path / "t", timeout=timeout, step=step)
    sensor.bridge.log()
    assert sensor.call("sensor_point_clound_acquisition") == 0
    # The connected sensor is then wound down by the report.
    assert sensor.bridge.lines() == ["." * dots + "FATAL: ERROR: Acquisition timeout occured!",
                                     "Stop acquisition", "stop sensor connection", ""]
    assert sensor.bridge.last_error() == (ERROR_FATAL, "FATAL: ERROR: Acquisition timeout occured!")


def test_wait_before_any_preparation_times_out_after_one_dot(bridge):
    sensor = bridge.sensor()
    bridge.log()
    sensor.call("sensor_point_clound_acquisition")
    assert bridge.log() == ".FATAL: ERROR: Acquisition timeout occured!\n"


@pytest.mark.parametrize("timeout, step", [(1000, 0), (1000, -10), (0, -10)])
def test_wait_rejects_a_step_that_never_ends_it(sensor, tmp_path, timeout, step):
    prepare(sensor, tmp_path / "s", timeout=timeout, step=step)
    sensor.bridge.log()
    sensor.call("sensor_point_clound_acquisition")
    assert sensor.bridge.last_error() == (
        ERROR_FATAL, "FATAL: ERROR: Point cloud acquisition step must be positive!")


def test_wait_ends_on_an_error_message(sensor, sim, tmp_path):
    prepare(sensor, tmp_path / "e", timeout=60000, step=5)
    sim.send_message(sensor.address, 3, 0, 0, "laser fault")
    sensor.call("sensor_point_clound_acquisition")
    assert sensor.bridge.last_error() == (ERROR_FATAL, "FATAL: ERROR: Sensor sent error message!")


def test_unwritable_file_still_discards_and_releases(sensor, tmp_path):
    prepare(sensor, tmp_path / "missing" / "dir" / "x")
    assert deliver(sensor, cloud(2), 4) == 0
    late = Background(deliver, sensor, cloud(1), 4)
    assert held(late)
    sensor.bridge.log()
    assert sensor.call("sensor_save_last_point_clound_acquisition") == 0
    assert late.join() == 0
    out = sensor.bridge.log()
    assert "--- Saving Point Cloud data to file... Failed!\n" in out
    assert "--- Point Cloud deleted. \n" in out


def test_clear_image_data_destroys_point_clouds(sensor, tmp_path):
    prepare(sensor, tmp_path / "clr")
    deliver(sensor, cloud(2), 1)
    sensor.bridge.log()
    sensor.clear()
    assert sensor.bridge.lines() == ["--- Point Cloud deleted. ", ""]
