"""The status-returning forms through ctypes: what a program's steps log and
call is what the fatal-report exports log and call; a value SR_API refuses comes
back as its status with SR_API's text, no fatal report, and the sensor goes
on; the start refuses misuse with statuses of the bridge's own."""

import os
import pathlib
import subprocess
import sys

import pytest

from veltrane_ctypes import STATUS, status_name, status_text, wait_for_record

PARAMS = str(pathlib.Path(__file__).resolve().parents[2] / "examples" / "params" / "zmap.toml").encode()


def prepare(sensor, basic, params=PARAMS):
    """The steps of SmartRay.prepare_acquisition, by either form."""
    if basic:
        results = [sensor.call("sensor_load_calibration_data_from_device"),
                   sensor.call("sensor_load_parameters_from_file", params),
                   sensor.call("sensor_configure_3d_image_acquisition", 50, 4),
                   sensor.call("sensor_apply_parameter_set")]
    else:
        results = [sensor.call("veltrane_sensor_load_calibration"),
                   sensor.call("veltrane_sensor_load_parameter_set", params),
                   sensor.call("veltrane_sensor_configure_image_acquisition", 50, 4),
                   sensor.call("veltrane_sensor_apply_parameter_set")]
    assert results == [0, 0, 0, 0]


def anonymous(entries, sensor):
    return [entry.replace(f'"{sensor.name}"', "R") for entry in entries]


def test_the_steps_log_and_call_what_the_basic_exports_do(bridge, sim, tmp_path):
    # External trigger mode: no packet arrives to log or filter in between.
    params = tmp_path / "triggered.toml"
    params.write_text('[acquisition]\ntype = 4\n[trigger]\nmode = "external"\n')
    basic, status_form = bridge.sensor(name="alike"), bridge.sensor(name="alike")
    for sensor in (basic, status_form):
        sensor.connect()
    bridge.log()
    traces = []
    for sensor, is_basic in ((basic, True), (status_form, False)):
        sim.clear_journal()
        prepare(sensor, is_basic, str(params).encode())
        start = "sensor_start_acquisition" if is_basic else "veltrane_sensor_start_acquisition"
        assert sensor.call(start) == 0
        calls = anonymous(bridge.journal("SR_API_"), sensor)
        assert sensor.call("sensor_stop_acquisition") == 0
        traces.append((bridge.log(), calls))
    (basic_log, basic_calls), (status_log, status_calls) = traces
    assert status_log == basic_log
    start = basic_calls.index("SR_API_GetNumberOfProfilesToCapture(R, *) = 0")
    # The status-returning start reads the geometry for the records first.
    assert status_calls == basic_calls[:start] + [
        "SR_API_GetTransportResolution(R, *) = 0", "SR_API_GetROI(R, *, *, *, *) = 0",
    ] + basic_calls[start:]


REFUSALS = [
    ("veltrane_sensor_load_calibration", (), "SR_API_LoadCalibrationDataFromSensor"),
    ("veltrane_sensor_load_parameter_set", (PARAMS,), "SR_API_LoadParameterSetFromFile"),
    ("veltrane_sensor_configure_image_acquisition", (50, 4), "SR_API_SetNumberOfProfilesToCapture"),
    ("veltrane_sensor_apply_parameter_set", (), "SR_API_SendParameterSetToSensor"),
    ("veltrane_sensor_start_acquisition", (), "SR_API_StartAcquisition"),
    ("veltrane_sensor_stop_acquisition", (), "SR_API_StopAcquisition"),
    ("veltrane_sensor_disconnect", (), "SR_API_DisconnectSensor"),
]


@pytest.mark.parametrize("export, args, refused", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_a_refused_call_comes_back_as_its_status_with_its_text(bridge, sim, lib, export, args, refused):
    sensor = bridge.sensor(name="refused")
    sensor.connect()
    prepare(sensor, basic=False)
    if export == "veltrane_sensor_stop_acquisition":
        assert sensor.call("veltrane_sensor_start_acquisition") == 0
    bridge.log()
    sim.clear_journal()
    sim.fail_next(refused, -17, f"{refused} refused by the test")
    assert sensor.call(export, *args) == -17
    assert bridge.last_error() == (0, "")
    assert status_text(lib, -17) == (len(refused) + 20, f"{refused} refused by the test")
    assert "FATAL" not in bridge.log()
    assert not bridge.journal("SR_API_Exit")
    # The same sensor goes on.
    sensor.call("veltrane_sensor_stop_acquisition")
    prepare(sensor, basic=False)
    assert sensor.call("veltrane_sensor_start_acquisition") == 0
    assert wait_for_record(lib, sensor.handle, timeout_ms=60000)[0] == "STATUS_OK"
    assert sensor.call("veltrane_sensor_stop_acquisition") == 0


def test_a_missing_parameter_file_is_a_status_with_the_files_name(bridge, lib):
    sensor = bridge.sensor()
    sensor.connect()
    status = sensor.call("veltrane_sensor_load_parameter_set", b"/no/such/params.toml")
    assert status < 0
    length, text = status_text(lib, status)
    assert "/no/such/params.toml" in text and length == len(text)
    assert sensor.call("veltrane_sensor_load_parameter_set", None) == STATUS["STATUS_INVALID_ARGUMENT"]
    assert not bridge.journal("SR_API_Exit")


def test_the_start_refuses_misuse_without_calling_sr_api(bridge, sim, lib):
    sensor = bridge.sensor()
    sim.clear_journal()
    assert status_name(sensor.call("veltrane_sensor_start_acquisition")) == "STATUS_NOT_CONNECTED"
    assert bridge.journal() == []
    sensor.connect()
    prepare(sensor, basic=False)
    assert sensor.call("veltrane_sensor_start_acquisition") == 0
    sim.clear_journal()
    assert status_name(sensor.call("veltrane_sensor_start_acquisition")) == "STATUS_ACQUIRING"
    assert bridge.journal("SR_API_StartAcquisition") == []
    assert sensor.call("veltrane_sensor_stop_acquisition") == 0
    assert sensor.call("veltrane_sensor_start_acquisition") == 0
    assert sensor.call("veltrane_sensor_stop_acquisition") == 0
    assert "FATAL" not in bridge.log()


CHILD = r"""
import ctypes, sys
sys.path.insert(0, {here!r})
import corvane_sim, veltrane_ctypes
lib = veltrane_ctypes.load(corvane_sim)
manager = lib.sensor_manager_create()
sensor = lib.sensor_create(manager, b"fifo", 0, b"10.77.0.1", 40)
assert lib.sensor_try_connect(sensor, 60) == 0
status = lib.veltrane_sensor_load_parameter_set(sensor, {path!r})
print("STATUS", status, veltrane_ctypes.status_text(lib, status)[1])
print("EXIT", sum(e.startswith("SR_API_Exit") for e in corvane_sim.journal()))
lib.free_sensor_manager(manager)
"""


def test_a_fifo_as_parameter_set_is_a_status_at_once(tmp_path):
    # In a child process: a reader that blocked on the FIFO would hang there.
    fifo = tmp_path / "params.toml"
    os.mkfifo(fifo)
    script = CHILD.format(here=str(pathlib.Path(__file__).resolve().parent), path=str(fifo).encode())
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    status_line = next(line for line in done.stdout.splitlines() if line.startswith("STATUS"))
    _, status, text = status_line.split(" ", 2)
    assert int(status) < 0
    assert str(fifo) in text
    assert "EXIT 0" in done.stdout
