"""Acquisition start and the image wait."""

import numpy as np
import pytest

from veltrane_ctypes import ERROR_FATAL, ERROR_NONE

WIDTH = 8


def packet(profiles, value=1):
    return np.full((profiles, WIDTH), value, dtype=np.uint16)


@pytest.fixture
def sensor(bridge):
    return bridge.expecting("acq", 4)


def complete_image(sensor, value=1):
    assert sensor.deliver_profile(1, packet(4, value)) == 0


def wait(sensor, n, timeout, step):
    assert sensor.call("sensor_wait_for_acquisition_cycle", n, timeout, step) == 0
    return sensor.bridge.lines(), sensor.bridge.last_error()


def test_wait_returns_once_the_oldest_record_is_complete(sensor):
    complete_image(sensor)
    complete_image(sensor)
    sensor.bridge.log()
    lines, error = wait(sensor, 1, 15000, 10)
    assert lines == ["Waiting for acquisition of 1 image(s)",
                     "Number of expected images: 1 Number of received images: 2", ""]
    assert error == (ERROR_NONE, "")


@pytest.mark.parametrize("timeout, step", [(100, 100), (5, 100), (0, 10), (-100, 10)])
def test_wait_without_a_second_look_always_times_out(sensor, timeout, step):
    complete_image(sensor)
    sensor.bridge.log()
    lines, error = wait(sensor, 1, timeout, step)
    assert "FATAL: FAIL: Acquisition timeout reached!" in lines
    assert error == (ERROR_FATAL, "FATAL: FAIL: Acquisition timeout reached!")


def test_wait_for_two_needs_the_second_oldest_complete(sensor):
    complete_image(sensor)
    assert sensor.deliver_profile(77, packet(4)) == 0  # unknown type: never complete
    complete_image(sensor)
    sensor.bridge.log()
    lines, error = wait(sensor, 2, 60, 20)
    assert "Number of expected images: 2 Number of received images: 3" in lines
    assert error[1] == "FATAL: FAIL: Acquisition timeout reached!"


def test_wait_counts_records_left_from_earlier(sensor):
    complete_image(sensor)
    complete_image(sensor)
    lines, error = wait(sensor, 2, 15000, 10)
    assert error[0] == ERROR_NONE


@pytest.mark.parametrize("n, step, message", [
    (0, 100, "FATAL: FAIL: Expected image count must be at least 1!"),
    (-3, 100, "FATAL: FAIL: Expected image count must be at least 1!"),
    (1, 0, "FATAL: FAIL: Acquisition step timeout must be positive!"),
    (1, -50, "FATAL: FAIL: Acquisition step timeout must be positive!"),
])
def test_wait_rejects_counts_and_steps_that_cannot_work(sensor, n, step, message):
    complete_image(sensor)
    lines, error = wait(sensor, n, 1000, step)
    assert lines[0].endswith(message)  # after the open record line
    assert error == (ERROR_FATAL, message)


def test_error_message_ends_the_wait_after_its_first_step(sensor, sim):
    assert sim.send_message(sensor.address, 3, 2, 5, "overheated") == 0
    complete_image(sensor)
    sensor.bridge.log()
    lines, error = wait(sensor, 1, 60000, 10)
    assert "FATAL: FAIL: Sensor sent error message!" in lines
    assert error[0] == ERROR_FATAL


def test_start_reads_the_counts_and_logs_them(bridge, sim):
    sensor = bridge.sensor(name="start")
    sensor.connect()
    assert sensor.call("sensor_configure_3d_image_acquisition", 300, 0) == 0
    bridge.log()
    sim.clear_journal()
    assert sensor.call("sensor_start_acquisition") == 0
    sensor.call("sensor_stop_acquisition")
    lines = bridge.lines()
    assert lines[0] == "start sensor data acquisition."
    assert lines[1] == "Number of profiles to capture: 300"
    assert lines[2].startswith("Profile packet size: ")
    assert lines[3] == ""
    calls = [e.split("(")[0] for e in sim.journal()][:4]
    assert calls == ["SR_API_GetNumberOfProfilesToCapture", "SR_API_GetPacketSize",
                     "SR_API_GetPacketTimeOut", "SR_API_StartAcquisition"]


def test_start_in_roi_frame_mode_takes_the_counts_from_the_region(bridge, sim):
    sensor = bridge.sensor(name="roi")
    sensor.connect()
    assert sensor.call("sensor_set_roi", 0, 1280, 0, 400) == 0
    assert sensor.call("sensor_configure_3d_image_acquisition", 300, 7) == 0
    bridge.log()
    sim.clear_journal()
    assert sensor.call("sensor_start_acquisition") == 0
    sensor.call("sensor_stop_acquisition")
    lines = bridge.lines()
    assert lines[1:3] == ["Number of profiles to capture: 400", "Profile packet size: 400"]
    calls = [e.split("(")[0] for e in sim.journal()][:2]
    assert calls == ["SR_API_GetROI", "SR_API_StartAcquisition"]
    # Another type leaves the region mode again.
    assert sensor.call("sensor_configure_3d_image_acquisition", 300, 0) == 0
    sim.clear_journal()
    sensor.call("sensor_start_acquisition")
    sensor.call("sensor_stop_acquisition")
    assert sim.journal()[0].startswith("SR_API_GetNumberOfProfilesToCapture")


def test_failing_start_is_fatal(bridge, sim):
    sensor = bridge.sensor(name="nostart")
    sensor.connect()
    sim.fail_next("SR_API_StartAcquisition", -12, "not ready")
    assert sensor.call("sensor_start_acquisition") == 0
    assert bridge.last_error() == (ERROR_FATAL, "FATAL: not ready Error code:-12")
    assert "Number of profiles to capture: " not in bridge.log()
