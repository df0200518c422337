"""Waits that end early: a stop, a disconnection, a lost connection, a cancel,
the sensor's manager freed, or the end of its session end the image wait and
the point-cloud wait at their next step, without a fatal report of their own
(or with the text of the report that ended them)."""

import time

import numpy as np
import pytest

from veltrane_ctypes import ERROR_ENDED, ERROR_FATAL, ERROR_NONE, Background, LogTap, fresh_address

LONG = 60000  # a wait that is not ended runs far beyond the join below
STEP = 20


def until(condition, seconds=30):
    """Polls `condition` (a generous bound: only a broken bridge reaches it)."""
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "condition never held"
        time.sleep(0.005)


def image_wait(sensor):
    sensor.call("sensor_wait_for_acquisition_cycle", 1, LONG, STEP)
    return sensor.bridge.last_error()


def point_cloud_wait(sensor):
    sensor.call("sensor_point_clound_acquisition")
    return sensor.bridge.last_error()


def start_wait(log, sensor, kind):
    """Starts a wait of `kind` on a thread; returns once the wait has begun
    (its first output is out)."""
    if kind == "image":
        waiting = Background(image_wait, sensor)
        until(lambda: log.has("Waiting for acquisition of 1 image(s)\n"))
    else:
        assert sensor.call("sensor_prepare_point_clouds_acquisition", b"never", 0.1, True, False,
                           LONG, STEP) == 0
        waiting = Background(point_cloud_wait, sensor)
        until(lambda: log.has("."))
    return waiting


@pytest.fixture
def sensor(bridge):
    return bridge.expecting("waiting", 4)


ENDINGS = {
    "stop": (lambda s: s.call("sensor_stop_acquisition"), "ENDED: Acquisition stopped!"),
    "disconnect": (lambda s: s.call("sensor_disconnect"), "ENDED: Sensor disconnected!"),
    "connection lost": (lambda s: s.bridge.sim.send_message(s.address, 1, 0, 0, "cable pulled"),
                        "ENDED: Sensor connection lost!"),
    "cancel": (lambda s: s.lib.veltrane_sensor_cancel_waits(s.handle), "ENDED: Wait cancelled!"),
}


@pytest.mark.parametrize("wait", ["image", "point cloud"])
@pytest.mark.parametrize("ending", list(ENDINGS))
def test_an_ending_ends_the_wait_without_a_report(bridge, sensor, sim, wait, ending):
    action, text = ENDINGS[ending]
    with LogTap() as log:
        waiting = start_wait(log, sensor, wait)
        sim.clear_journal()
        action(sensor)
        assert waiting.join(timeout=30) == (ERROR_ENDED, text)
    assert text + "\n" in log.text()
    assert "FATAL" not in log.text()
    assert not bridge.journal("SR_API_Exit")
    # SR_API stays usable.
    bridge.sensor().connect()


def test_a_fatal_report_on_another_sensor_ends_the_wait_with_its_text(bridge, sensor, sim):
    other = bridge.sensor(name="failing")
    with LogTap() as log:
        waiting = start_wait(log, sensor, "image")
        sim.clear_journal()
        sim.fail_next("SR_API_LoadCalibrationDataFromSensor", -2, "boom")
        other.call("sensor_load_calibration_data_from_device")
        assert bridge.last_error() == (ERROR_FATAL, "FATAL: boom Error code:-2")
        assert waiting.join(timeout=30) == (ERROR_FATAL, "FATAL: boom Error code:-2")
    assert "Number of expected images: 1" in log.text()
    # One report, one SR_API_Exit: the wait made none of its own.
    assert log.text().count("FATAL") == 1
    assert len(bridge.journal("SR_API_Exit")) == 1


def test_a_wait_begun_after_a_report_ends_with_it_at_its_first_look(bridge, sensor, sim):
    sim.fail_next("SR_API_LoadCalibrationDataFromSensor", -2, "boom")
    sensor.call("sensor_load_calibration_data_from_device")
    other = bridge.lib.sensor_manager_create()  # a new session runs
    try:
        sim.clear_journal()
        bridge.log()
        assert image_wait(sensor) == (ERROR_FATAL, "FATAL: boom Error code:-2")
        assert point_cloud_wait(sensor) == (ERROR_FATAL, "FATAL: boom Error code:-2")
        # The new session was left alone.
        assert "FATAL" not in bridge.log()
        assert not bridge.journal("SR_API_Exit")
    finally:
        bridge.lib.free_sensor_manager(other)


def test_freeing_the_sensors_manager_ends_its_wait(bridge, lib, sim):
    other = lib.sensor_manager_create()
    address = fresh_address()
    handle = lib.sensor_create(other, b"released", 0, address.encode(), 40)

    def wait():
        lib.sensor_wait_for_acquisition_cycle(handle, 1, LONG, STEP)
        return bridge.last_error()  # on the waiting thread

    with LogTap() as log:
        waiting = Background(wait)
        until(lambda: log.has("Waiting for acquisition of 1 image(s)\n"))
        lib.free_sensor_manager(other)  # the bridge's manager lives on
        assert waiting.join(timeout=30) == (ERROR_ENDED, "ENDED: Sensor released with its manager!")
    assert "ENDED: Sensor released with its manager!\n" in log.text()
    assert "teardown API" not in log.text()


def test_freeing_the_last_manager_ends_the_wait(bridge, sensor, sim):
    with LogTap() as log:
        waiting = start_wait(log, sensor, "image")
        bridge.close()
        assert waiting.join(timeout=30) == (ERROR_ENDED, "ENDED: SR_API shut down!")
    assert "teardown API\n" in log.text()
    bridge.open()


def test_an_ending_before_the_wait_began_does_not_end_it(bridge, sensor, sim):
    sensor.call("sensor_stop_acquisition")
    sensor.lib.veltrane_sensor_cancel_waits(sensor.handle)
    assert sensor.deliver_profile(1, np.ones((4, 8), np.uint16)) == 0
    bridge.log()
    assert image_wait(sensor) == (ERROR_NONE, "")
    # And a cancel reaches only the waits that run: the next one is whole.
    assert sensor.call("sensor_wait_for_acquisition_cycle", 1, 100, 20) == 0
    assert bridge.last_error() == (ERROR_NONE, "")


def test_a_time_out_keeps_its_report(bridge, sensor, sim):
    bridge.log()
    sim.clear_journal()
    assert sensor.call("sensor_wait_for_acquisition_cycle", 1, 60, 20) == 0
    assert bridge.last_error() == (ERROR_FATAL, "FATAL: FAIL: Acquisition timeout reached!")
    assert bridge.journal("SR_API_Exit")
