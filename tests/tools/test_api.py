"""The Python API of corvane_tools on a live virtual sensor, with data
injected through corvane_sim (external trigger: the sensor itself sends
nothing)."""
import threading
import time

import numpy as np
import pytest

corvane = pytest.importorskip("corvane")
corvane_sim = pytest.importorskip("corvane_sim")

from corvane_tools.images import acquire_images  # noqa: E402
from corvane_tools.pointcloud import (POINT_CLOUD, acquire_point_cloud,  # noqa: E402
                                      read_point_cloud_file)

GUARD_S = 60  # hang guards only, never a measured time


@pytest.fixture
def quiet_params(tmp_path):
    path = tmp_path / "external.toml"
    path.write_text('[trigger]\nmode = "external"\n')
    return str(path)


@pytest.fixture
def sensor():
    # corvane_sim finds a sensor by the address of the newest record using it.
    address = "10.77.0.1"
    sensor = corvane.SmartRay("tools-api", ip_addr=address)
    sensor.connect()
    sensor.address = address
    yield sensor
    try:
        sensor.stop_acquisition()
        sensor.disconnect()
    except (corvane.SmartRayFatalError, corvane.SmartRayException):
        pass  # a test that ended in a fatal error has no connection left
    del sensor


def _wait_until_acquiring(address):
    deadline = time.monotonic() + GUARD_S
    while not corvane_sim.stats(address)["acquiring"]:
        assert time.monotonic() < deadline, "the acquisition did not start"
        time.sleep(0.005)


def _in_thread(function):
    result = {}

    def run():
        try:
            result["value"] = function()
        except BaseException as error:  # handed to the test's thread
            result["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    return thread, result


def test_point_cloud_file_holds_what_was_delivered(tmp_path, sensor, quiet_params):
    sensor.prepare_acquisition(quiet_params, 3, POINT_CLOUD)
    first = {"coordinates": np.array([[1.5, 0.0, 10.25], [-1000000.0, 0.0, 0.0],
                                      [2.125, 0.0, -3.5], [-0.5, 0.1, 7.0]], np.float32),
             "intensity": np.array([10, 0, 30, 40], np.uint16),
             "laser_line_thickness": np.array([1, 0, 3, 4], np.uint16),
             "profile_index": np.array([0, 0, 1, 1], np.uint32),
             "column_index": np.array([0, 1, 0, 1], np.uint32)}
    second = {"coordinates": np.array([[5.0, 0.2, 1.0], [6.0, 0.2, 2.0]], np.float32),
              "profile_index": np.array([2, 2], np.uint32),
              "column_index": np.array([0, 1], np.uint32)}
    thread, result = _in_thread(lambda: acquire_point_cloud(
        sensor, tmp_path / "cloud", include_invalid_points=False, transport_resolution=0.25,
        timeout_ms=GUARD_S * 1000, step_ms=10))
    _wait_until_acquiring(sensor.address)
    corvane_sim.deliver_point_cloud(sensor.address, profiles=2, **first)
    corvane_sim.deliver_point_cloud(sensor.address, profiles=1, **second)
    thread.join(GUARD_S)
    assert not thread.is_alive() and "error" not in result, result.get("error")

    path = result["value"]
    assert path == tmp_path / "cloud_1.txt"
    cloud = read_point_cloud_file(path)
    keep = [0, 2, 3]  # the invalid point is left out and takes no id
    np.testing.assert_array_equal(cloud.ids, [1, 2, 3, 4, 5])
    np.testing.assert_array_equal(cloud.coordinates, np.concatenate(
        [first["coordinates"][keep], second["coordinates"]]).astype(np.float64).round(3))
    np.testing.assert_array_equal(cloud.profile, [0, 1, 1, 2, 2])
    np.testing.assert_array_equal(cloud.column, [0, 0, 1, 0, 1])
    np.testing.assert_array_equal(cloud.intensity.mask, [False] * 3 + [True] * 2)
    np.testing.assert_array_equal(cloud.intensity.compressed(), [10, 30, 40])
    np.testing.assert_array_equal(cloud.laser_line_thickness.compressed(), [1, 3, 4])
    assert cloud.transport_resolution == 0.25


@pytest.mark.parametrize("taken", [5, 2], ids=["whole-series", "left-early"])
def test_series_of_images_never_repeats_an_image(sensor, quiet_params, taken):
    sensor.prepare_acquisition(quiet_params, 8, corvane.SmartRay.ImageTypeZMap)
    stop = threading.Event()

    def deliver():
        _wait_until_acquiring(sensor.address)
        number = 0
        while not stop.is_set():
            number += 1
            corvane_sim.deliver_zmap_packet(sensor.address, 10,
                                            np.full((8, 16), number, np.uint16))
            time.sleep(0.01)

    worker = threading.Thread(target=deliver)
    worker.start()
    try:
        images = acquire_images(sensor, 5, timeout_ms=GUARD_S * 1000, step_ms=2)
        series = [item for item, _ in zip(images, range(taken))]
        images.close()
    finally:
        stop.set()
        worker.join(GUARD_S)

    numbers = [int(item.image[0, 0]) for item in series]
    assert [item.number for item in series] == list(range(1, taken + 1))
    assert all(np.all(item.image == n) for item, n in zip(series, numbers))
    assert numbers == sorted(set(numbers)), numbers  # newer each time, none twice
    assert all(item.stats.invalid == 0 and item.stats.width == 16 for item in series)
    assert not corvane_sim.stats(sensor.address)["acquiring"]  # stopped at the end


def test_point_cloud_timeout_raises_the_fatal_error(tmp_path, sensor, quiet_params):
    sensor.prepare_acquisition(quiet_params, 5, POINT_CLOUD)
    with pytest.raises(corvane.SmartRayFatalError,
                       match="^FATAL: ERROR: Acquisition timeout occured!$"):
        acquire_point_cloud(sensor, tmp_path / "never", timeout_ms=60, step_ms=20)
    assert not (tmp_path / "never_1.txt").exists()
    # The process goes on: a new sensor object works.
    again = corvane.SmartRay("tools-after", ip_addr="10.77.1.1")
    again.connect()
    again.disconnect()


def test_point_cloud_that_cannot_be_saved_is_an_error(tmp_path, sensor, quiet_params):
    # A folder where the file should go: the bridge cannot write it.
    (tmp_path / "cloud_1.txt").mkdir()
    sensor.prepare_acquisition(quiet_params, 1, POINT_CLOUD)
    thread, result = _in_thread(lambda: acquire_point_cloud(
        sensor, tmp_path / "cloud", timeout_ms=GUARD_S * 1000, step_ms=10))
    _wait_until_acquiring(sensor.address)
    corvane_sim.deliver_point_cloud(sensor.address, np.zeros((2, 3), np.float32), profiles=1)
    thread.join(GUARD_S)
    assert isinstance(result.get("error"), OSError)
    assert not isinstance(result["error"], corvane.SmartRayFatalError)
    assert not corvane_sim.stats(sensor.address)["acquiring"]


@pytest.mark.parametrize("base, options, error, message", [
    ("missing/cloud", {}, FileNotFoundError, "does not exist"),
    ("cloud", {"step_ms": 0}, ValueError, "step_ms"),
    ("cloud", {"timeout_ms": -1}, ValueError, "timeout_ms"),
    ("", {}, ValueError, "must not be empty"),
    ("cloud", {"config_file": "x.toml"}, ValueError, "profile_count"),
])
def test_point_cloud_arguments_are_checked_before_the_sensor_is_touched(
        tmp_path, monkeypatch, sensor, base, options, error, message):
    monkeypatch.chdir(tmp_path)
    corvane_sim.clear_journal()
    with pytest.raises(error, match=message):
        acquire_point_cloud(sensor, base, **options)
    assert corvane_sim.journal() == []


def test_refused_status_is_described_with_sr_api_text():
    from corvane_tools.cli import _describe
    sensor = corvane.SmartRay("tools-bad-address", ip_addr="300.1.2.3")
    with pytest.raises(corvane.SmartRayException) as refused:
        sensor.connect()
    text = _describe(refused.value)
    code = refused.value.error_code
    assert text.startswith(f"the sensor refused the request: SR_API status {code}: ")
    assert "300.1.2.3" in text  # SR_API's own text names the bad value
    del sensor
