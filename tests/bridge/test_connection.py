"""Sensor construction, the connection paths and the message callback."""

import re

import pytest

from veltrane_ctypes import ERROR_FATAL, ERROR_NONE


def model_line(lines):
    return [line for line in lines if line.startswith("sensor model name: ")]


def test_connect_logs_every_step_in_order(bridge, sim):
    sensor = bridge.sensor(name="cam1", port=40)
    bridge.log()
    assert sensor.call("sensor_connect") == 0
    lines = bridge.lines()
    assert lines[:4] == ["", f"Sensor: cam1 configured to {sensor.address}:40", "Sensor connected",
                         "requesting sensor type..."]
    assert re.fullmatch(r"sensor model name: .* part number: .*", lines[4])
    assert lines[5:] == [""]
    calls = [e for e in sim.journal() if e.startswith(("SR_API_Connect", "SR_API_SetSmart"))]
    assert calls == ['SR_API_ConnectSensor("cam1", 60) = 0', 'SR_API_SetSmartXccelerate("cam1", 1) = 0']


def test_try_connect_skips_the_configuration_lines(bridge, sim):
    sensor = bridge.sensor(name="cam2")
    bridge.log()
    assert sensor.call("sensor_try_connect", 5) == 0
    lines = bridge.lines()
    assert lines[0] == "requesting sensor type..."
    assert len(model_line(lines)) == 1
    assert 'SR_API_ConnectSensor("cam2", 5) = 0' in sim.journal()


@pytest.mark.parametrize("timeout, absent", [(0, False), (-5, False), (60, True)])
def test_try_connect_failure_returns_the_status_and_does_nothing_else(bridge, sim, timeout, absent):
    sensor = bridge.sensor(name="cam3")
    if absent:
        sim.set_present(sensor.address, False)
    bridge.log()
    sim.clear_journal()
    status = sensor.call("sensor_try_connect", timeout)
    assert status != 0
    assert bridge.log() == ""
    assert [e.split("(")[0] for e in sim.journal()] == ["SR_API_ConnectSensor"]
    assert bridge.last_error()[0] == ERROR_NONE


def test_disconnect_only_after_a_connection_message(bridge, sim):
    sensor = bridge.sensor(name="cam4")
    bridge.log()
    sim.clear_journal()
    assert sensor.call("sensor_disconnect") == 0
    assert bridge.log() == "" and sim.journal() == []
    sensor.connect()
    bridge.log()
    sim.clear_journal()
    assert sensor.call("sensor_disconnect") == 0
    assert bridge.lines() == ["stop sensor connection", ""]
    assert sim.journal() == ['SR_API_DisconnectSensor("cam4") = 0']


def test_disconnect_after_another_connection_status_does_nothing(bridge, sim):
    sensor = bridge.sensor(name="cam5")
    sensor.connect()
    assert sim.send_message(sensor.address, 1, 4, 0, "link lost") == 0
    bridge.log()
    sim.clear_journal()
    assert sensor.call("sensor_disconnect") == 0
    assert bridge.log() == "" and sim.journal() == []


def test_stop_acquisition_works_in_any_connection_state(bridge, sim):
    sensor = bridge.sensor(name="cam6")
    bridge.log()
    sim.clear_journal()
    assert sensor.call("sensor_stop_acquisition") == 0  # fails in SR_API: fatal
    lines = bridge.lines()
    assert lines[0] == "Stop acquisition"
    assert sim.journal()[0].startswith('SR_API_StopAcquisition("cam6")')


@pytest.mark.parametrize("name, port, record_name, record_port", [
    ("n" * 300, 40, "n" * 259, 40),
    ("", 65535, "", 65535),
    ("wide", 40 + 2 ** 16, "wide", 40),  # the low 16 bits of the port
])
def test_record_fields_are_cut_to_fit(bridge, sim, name, port, record_name, record_port):
    sensor = bridge.sensor(name=name, port=port)
    bridge.log()
    sensor.call("sensor_connect")
    lines = bridge.lines()
    assert f"Sensor: {record_name} configured to {sensor.address}:{record_port}" in lines


def test_long_address_is_cut_to_16_characters(bridge, lib, sim):
    address = "192.168.100.2001"  # 16 characters
    handle = lib.sensor_create(bridge.manager, b"longip", 0, (address + "99").encode(), 40)
    assert handle
    bridge.log()
    lib.sensor_connect(handle)
    assert f"Sensor: longip configured to {address}:40" in bridge.lines()


def test_new_sensor_sets_the_transport_resolution(bridge, sim):
    sim.clear_journal()
    bridge.sensor(name="fresh")
    assert sim.journal() == ['SR_API_SetTransportResolution("fresh", 0.1) = 0']


@pytest.mark.parametrize("msg_type, sub_type, text, result, lines", [
    (2, 0, "hello", 0, []),
    (3, 7, "laser hot", 0, ["Received error message from API with subMsgType=7 and msgData=42:",
                            "  'laser hot'"]),
    (9, 0, "odd", 0, []),
    (3, 7, None, -1, []),
])
def test_message_callback(bridge, sim, msg_type, sub_type, text, result, lines):
    sensor = bridge.sensor()
    bridge.log()
    assert sim.send_message(sensor.address, msg_type, sub_type, 42, text) == result
    assert [line for line in bridge.lines() if line] == lines


def test_error_message_makes_every_later_wait_fail(bridge, sim):
    sensor = bridge.sensor()
    assert sim.send_message(sensor.address, 3, 1, 0, "broken") == 0
    bridge.log()
    assert sensor.call("sensor_wait_for_acquisition_cycle", 1, 15000, 10) == 0
    assert "FATAL: FAIL: Sensor sent error message!" in bridge.lines()
    assert bridge.last_error() == (ERROR_FATAL, "FATAL: FAIL: Sensor sent error message!")
    # That report ended the sensor's session: a later wait fails at its first
    # look with the same report, and makes no report of its own.
    sim.clear_journal()
    assert sensor.call("sensor_wait_for_acquisition_cycle", 1, 15000, 10) == 0
    assert bridge.last_error() == (ERROR_FATAL, "FATAL: FAIL: Sensor sent error message!")
    assert "FATAL" not in bridge.log()
    assert "SR_API_Exit() = 0" not in sim.journal()
