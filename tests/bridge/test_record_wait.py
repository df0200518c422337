"""veltrane_sensor_wait_for_record through ctypes: woken by a packet that
another thread delivers, every way it ends, the n-th record after a sequence
number, and several waits on one sensor at once."""

import time

import numpy as np
import pytest

import corvane
from veltrane_ctypes import Background, counters, status_text, wait_for_record

PROFILES = 4
WIDTH = 8


def block(value=1, profiles=PROFILES):
    return np.full((profiles, WIDTH), value, np.uint16)


def until(condition, seconds=30):
    """Polls `condition` (a generous bound: only a broken bridge reaches it)."""
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "condition never held"
        time.sleep(0.002)


def waiting(lib, sensor, **wait):
    """A wait without time limit on a thread, once it runs (an ending from
    then on ends it)."""
    wait_thread = Background(lambda: wait_for_record(lib, sensor.handle, **wait))
    until(lambda: counters(lib, sensor.handle)["waits_running"] == 1)
    return wait_thread


@pytest.fixture
def sensor(bridge):
    return bridge.expecting("record-wait", PROFILES)


def test_a_packet_from_another_thread_wakes_the_wait(sensor, lib):
    wait = waiting(lib, sensor)
    assert not wait.done()
    Background(sensor.deliver_profile, 1, block()).join()
    assert wait.join(timeout=30) == ("STATUS_OK", 1)
    assert counters(lib, sensor.handle)["waits_running"] == 0


def test_every_wait_on_the_sensor_wakes(sensor, lib):
    waits = [Background(wait_for_record, lib, sensor.handle) for _ in range(6)]
    until(lambda: counters(lib, sensor.handle)["waits_running"] == 6)
    assert sensor.deliver_profile(1, block()) == 0
    assert [wait.join(timeout=30) for wait in waits] == [("STATUS_OK", 1)] * 6


def test_the_nth_complete_record_after_a_sequence_number(sensor, lib):
    for value in (1, 2, 3):
        assert sensor.deliver_profile(1, block(value)) == 0
    assert sensor.deliver_profile(1, block(4, profiles=1)) == 0  # record 4, incomplete
    assert wait_for_record(lib, sensor.handle, after=0, count=3, timeout_ms=0) == ("STATUS_OK", 3)
    assert wait_for_record(lib, sensor.handle, after=1, count=1, timeout_ms=0) == ("STATUS_OK", 2)
    assert wait_for_record(lib, sensor.handle, after=3, count=1, timeout_ms=0) == ("STATUS_TIMED_OUT", 0)
    assert wait_for_record(lib, sensor.handle, count=0, timeout_ms=0) == ("STATUS_INVALID_ARGUMENT", 0)
    wait = waiting(lib, sensor, after=3)
    assert sensor.deliver_profile(1, block(4, profiles=3)) == 0
    assert wait.join(timeout=30) == ("STATUS_OK", 4)


def fatal_report_on_another_sensor(bridge, sensor):
    other = bridge.sensor(name="failing")
    bridge.sim.fail_next("SR_API_LoadCalibrationDataFromSensor", -2, "boom")
    other.call("sensor_load_calibration_data_from_device")
    bridge.last_error()


def pulled_cable(bridge, sensor):
    bridge.sim.set_present(sensor.address, False)


ENDINGS = {
    "stop": (lambda b, s: s.call("veltrane_sensor_stop_acquisition"), "STATUS_STOPPED"),
    "disconnect": (lambda b, s: s.call("veltrane_sensor_disconnect"), "STATUS_DISCONNECTED"),
    "pulled cable": (pulled_cable, "STATUS_CONNECTION_LOST"),
    "cancel": (lambda b, s: s.lib.veltrane_sensor_cancel_waits(s.handle), "STATUS_CANCELLED"),
    "error message": (lambda b, s: b.sim.send_message(s.address, 3, 7, 0, "laser too hot"),
                      "STATUS_SENSOR_ERROR"),
    "last manager freed": (lambda b, s: b.close(), "STATUS_SESSION_ENDED"),
    "fatal report": (fatal_report_on_another_sensor, "STATUS_SESSION_ENDED"),
}


@pytest.mark.parametrize("ending", list(ENDINGS))
def test_each_ending_ends_the_wait_with_its_status(bridge, sensor, lib, sim, ending):
    action, status = ENDINGS[ending]
    wait = waiting(lib, sensor)
    sim.clear_journal()
    action(bridge, sensor)
    assert wait.join(timeout=30) == (status, 0)
    if ending not in ("last manager freed", "fatal report"):
        # No fatal report of its own; SR_API stays usable.
        assert "FATAL" not in bridge.log()
        assert not bridge.journal("SR_API_Exit")
        bridge.sensor().connect()
    if bridge.manager is None:
        bridge.open()
    length, text = status_text(lib, corvane._STATUSES[status])
    assert length == len(text) > len("Veltrane: ")


def test_an_error_message_before_the_wait_does_not_end_it(sensor, lib, sim):
    sim.send_message(sensor.address, 3, 1, 0, "earlier")
    assert wait_for_record(lib, sensor.handle, timeout_ms=0) == ("STATUS_TIMED_OUT", 0)
    assert counters(lib, sensor.handle)["error_messages"] == 1


@pytest.mark.parametrize("ending, lost", [("stop", 0), ("cancel", 0), ("error message", 0),
                                          ("disconnect", 1), ("pulled cable", 1)])
def test_connections_lost_counts_each_closed_connection_once(bridge, sensor, lib, sim, ending,
                                                             lost):
    # The fact that outlives a loss that no running wait saw. SR_API's
    # messages come on its own thread: the error message is the marker that
    # the ones before it were handled.
    assert sensor.call("veltrane_sensor_start_acquisition") == 0
    ENDINGS[ending][0](bridge, sensor)
    if ending != "error message":
        sim.send_message(sensor.address, 3, 7, 0, "marker")
    until(lambda: counters(lib, sensor.handle)["error_messages"] == 1)
    assert counters(lib, sensor.handle)["connections_lost"] == lost
