"""The fatal-error report: message formats, clean-up rules, what callers see."""

import numpy as np
import pytest

from veltrane_ctypes import ERROR_FATAL, ERROR_NONE, fresh_address

TRIGGER = "SR_API_LoadCalibrationDataFromSensor"


def trigger_fatal(sensor, status=-2, text="boom"):
    sensor.bridge.sim.fail_next(TRIGGER, status, text)
    assert sensor.call("sensor_load_calibration_data_from_device") == 0


@pytest.mark.parametrize("status, text, message", [
    (-3, "calibration missing", "calibration missing Error code:-3"),
    (7, None, " Smartray API call failed with error code: 7"),
    (-2147483648, None, " Smartray API call failed with error code: -2147483648"),
])
def test_failed_check_message_formats(bridge, status, text, message):
    sensor = bridge.sensor()
    bridge.log()
    trigger_fatal(sensor, status, text)
    lines = bridge.lines()
    assert lines[:2] == ["loading calibration from the sensor", "FATAL: " + message]
    assert bridge.last_error() == (ERROR_FATAL, "FATAL: " + message)
    # The slot was taken: reading again gives nothing.
    assert bridge.last_error() == (ERROR_NONE, "")


def test_successful_export_clears_an_untaken_failure(bridge):
    sensor = bridge.sensor()
    trigger_fatal(sensor)
    assert sensor.call("sensor_get_full_image_count") == 0
    assert bridge.last_error() == (ERROR_NONE, "")


def test_failure_text_is_cut_to_the_callers_buffer(bridge, lib):
    import ctypes
    sensor = bridge.sensor()
    trigger_fatal(sensor, -2, "abcdefghij")
    buffer = (ctypes.c_char * 8).from_buffer_copy(b"\xff" * 8)
    assert lib.veltrane_take_last_error(buffer, 8) == ERROR_FATAL
    assert buffer.raw == b"FATAL: \x00"
    assert lib.veltrane_take_last_error(None, 0) == ERROR_NONE


def test_only_connected_sensors_are_stopped_and_disconnected(bridge, sim):
    connected = bridge.sensor(name="connected")
    idle = bridge.sensor(name="idle")
    connected.connect()
    bridge.log()
    sim.clear_journal()
    trigger_fatal(idle)
    journal = [e for e in sim.journal() if not e.startswith("SR_API_GetErrorMsg")]
    assert journal == [
        f'{TRIGGER}("idle") = -2',
        'SR_API_StopAcquisition("connected") = 0',
        'SR_API_DisconnectSensor("connected") = 0',
        "SR_API_Exit() = 0",
    ]
    assert bridge.lines() == ["loading calibration from the sensor", "FATAL: boom Error code:-2",
                              "Stop acquisition", "stop sensor connection", ""]


def test_connected_record_without_connection_message_is_stopped_only(bridge, sim):
    sensor = bridge.sensor(name="lost")
    sensor.connect()
    # SR_API reports another connection status; the record's status stays 30.
    assert sim.send_message(sensor.address, 1, 0, 0, "link lost") == 0
    sim.clear_journal()
    bridge.log()
    trigger_fatal(sensor)
    calls = [e.split("(")[0] for e in sim.journal()]
    assert "SR_API_StopAcquisition" in calls
    assert "SR_API_DisconnectSensor" not in calls
    assert "stop sensor connection" not in bridge.lines()


def test_failure_inside_the_clean_up_is_logged_and_the_clean_up_finishes(bridge, sim):
    first = bridge.sensor(name="first")
    second = bridge.sensor(name="second")
    first.connect()
    second.connect()
    bridge.log()
    sim.clear_journal()
    sim.fail_next("SR_API_StopAcquisition", -8, "stop refused")
    trigger_fatal(first)
    lines = bridge.lines()
    assert lines[:4] == ["loading calibration from the sensor", "FATAL: boom Error code:-2",
                         "Stop acquisition", "FATAL: stop refused Error code:-8"]
    calls = [e for e in sim.journal() if not e.startswith("SR_API_GetErrorMsg")]
    # The failing stop did not keep the first sensor connected, the second
    # was still wound down, and SR_API went down once.
    assert calls[1:] == [
        'SR_API_StopAcquisition("first") = -8',
        'SR_API_DisconnectSensor("first") = 0',
        'SR_API_StopAcquisition("second") = 0',
        'SR_API_DisconnectSensor("second") = 0',
        "SR_API_Exit() = 0",
    ]
    assert bridge.last_error() == (ERROR_FATAL, "FATAL: boom Error code:-2")


def test_after_a_report_no_callback_finds_a_sensor(bridge, lib, sim):
    sensor = bridge.sensor()
    trigger_fatal(sensor)
    sim.reset()
    # SR_API runs again under a new manager; the old sensor stays out of the
    # registry. (Freeing its own manager would destroy it.)
    other = lib.sensor_manager_create()
    try:
        sensor.call("sensor_set_exposure_time", 0, 100)  # its record is known to SR_API again
        assert sim.send_message(sensor.address, 2, 0, 0, "info") == -1
        assert sim.deliver_profile_packet(sensor.address, 1, np.zeros((1, 4), np.uint16)) == -1
        # Its handle stays valid for the caller.
        assert sensor.call("sensor_get_full_image_count") == 0
    finally:
        lib.free_sensor_manager(other)


def test_a_manager_freed_after_a_report_destroys_its_detached_sensors(bridge, lib, sim):
    other = lib.sensor_manager_create()
    address = fresh_address()
    assert lib.sensor_create(other, b"detached", 0, address.encode(), 40)
    assert sim.deliver_point_cloud(address, np.zeros((1, 3), np.float32), 1) == 0
    trigger_fatal(bridge.sensor())
    bridge.log()
    sim.clear_journal()
    lib.free_sensor_manager(other)  # the bridge's manager still lives
    assert bridge.lines() == ["--- Point Cloud deleted. ", ""]
    assert sim.journal() == []  # detached: nothing to stop, no SR_API_Exit


def test_model_name_failure_is_reported_then_the_connection_goes_on(bridge, sim):
    sensor = bridge.sensor(name="series")
    bridge.log()
    sim.fail_next("SR_API_GetSensorModelName", -9, "no model")
    assert sensor.call("sensor_connect") == 0
    lines = bridge.lines()
    # Reported in full (the sensor was connected by then), then caught.
    assert lines[-7:] == ["Sensor connected", "requesting sensor type...",
                          "FATAL: no model Error code:-9", "Stop acquisition",
                          "stop sensor connection",
                          "WARN: requesting the sensor series failed!", ""]
    calls = [e.split("(")[0] for e in sim.journal()]
    assert calls.index("SR_API_Exit") < calls.index("SR_API_SetSmartXccelerate")
    assert bridge.last_error()[0] == ERROR_NONE
