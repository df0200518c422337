"""Configuration exports: call order, fixed values, pass-through statuses."""

import ctypes

import pytest

from veltrane_ctypes import ERROR_NONE

OUT = object()  # stands for a fresh int32 that SR_API may fill


def calls_for(journal, name):
    return [e for e in journal if f'("{name}"' in e]


def test_configure_sets_four_values_in_order(bridge, sim):
    sensor = bridge.sensor(name="cfg")
    sensor.connect()
    bridge.log()
    sim.clear_journal()
    assert sensor.call("sensor_configure_3d_image_acquisition", 500, 4) == 0
    assert bridge.lines() == ["configuring the image type to: 4",
                              "configuring the number of profiles to be acquired: 500", ""]
    assert sim.journal() == ['SR_API_SetImageAcquisitionType("cfg", 4) = 0',
                             'SR_API_SetNumberOfProfilesToCapture("cfg", 500) = 0',
                             'SR_API_SetPacketSize("cfg", 0) = 0',
                             'SR_API_SetPacketTimeOut("cfg", 500) = 0']


def test_configure_failing_type_stops_before_the_count(bridge, sim):
    sensor = bridge.sensor(name="cfgfail")
    sensor.connect()
    sim.clear_journal()
    assert sensor.call("sensor_configure_3d_image_acquisition", 500, 99) == 0
    calls = [e.split("(")[0] for e in sim.journal()]
    assert "SR_API_SetNumberOfProfilesToCapture" not in calls
    assert bridge.last_error()[1].startswith("FATAL: ")


@pytest.mark.parametrize("export, args, journal_entry, line", [
    ("sensor_load_calibration_data_from_device", (), 'SR_API_LoadCalibrationDataFromSensor("{n}") = 0',
     "loading calibration from the sensor"),
    ("sensor_apply_parameter_set", (), 'SR_API_SendParameterSetToSensor("{n}") = 0',
     "send the parameter set to the sensor."),
    ("sensor_enable_meta_data_export", (True,), 'SR_API_SetMetaDataExportEnabled("{n}", 1) = 0',
     "Meta-data export = 1"),
])
def test_checked_and_logged_settings(bridge, sim, export, args, journal_entry, line):
    sensor = bridge.sensor(name="set")
    sensor.connect()
    bridge.log()
    sim.clear_journal()
    assert sensor.call(export, *args) == 0
    assert bridge.lines() == [line, ""]
    assert sim.journal() == [journal_entry.format(n="set")]


def test_meta_data_export_ignores_a_refusal(bridge, sim):
    sensor = bridge.sensor()
    sim.fail_next("SR_API_SetMetaDataExportEnabled", -6, "refused")
    bridge.log()
    assert sensor.call("sensor_enable_meta_data_export", True) == 0
    assert bridge.lines() == ["Meta-data export = 1", ""]
    assert bridge.last_error()[0] == ERROR_NONE


@pytest.mark.parametrize("enable, passed", [(5, 1), (1, 1), (0, 0), (-1, 1)])
def test_gain_enable_is_normalised(bridge, sim, enable, passed):
    sensor = bridge.sensor(name="gain")
    sensor.connect()
    sim.clear_journal()
    sensor.call("sensor_set_gain", enable, 3)
    assert sim.journal()[0].startswith(f'SR_API_SetGain("gain", {passed}, 3) = ')


@pytest.mark.parametrize("export, args, sr_function", [
    ("sensor_set_roi", (0, 1, 0, 1), "SR_API_SetROI"),
    ("sensor_set_gain", (1, 1), "SR_API_SetGain"),
    ("sensor_set_tilt_correction_pitch", (1.5,), "SR_API_SetTiltCorrectionPitch"),
    ("sensor_set_data_trigger_external_trigger_parameters", (1, 0, 0),
     "SR_API_SetDataTriggerExternalTriggerParameters"),
    ("sensor_set_exposure_time", (0, 100), "SR_API_SetExposureTime"),
    ("sensor_get_roi", (OUT, OUT, OUT, OUT), "SR_API_GetROI"),
    ("sensor_get_exposure_time", (0, OUT), "SR_API_GetExposureTime"),
    ("sensor_get_maximum_scan_rate", (OUT,), "SR_API_GetMaximumScanRate"),
])
def test_pass_through_returns_the_status_unchecked(bridge, sim, export, args, sr_function):
    sensor = bridge.sensor()
    sensor.connect()
    bridge.log()
    sim.fail_next(sr_function, -31, "nope")
    args = [ctypes.byref(ctypes.c_int32()) if arg is OUT else arg for arg in args]
    assert sensor.call(export, *args) == -31
    assert bridge.log() == ""
    assert bridge.last_error()[0] == ERROR_NONE
    assert sim.stats(sensor.address)["connected"]


def test_getters_fill_the_callers_values(bridge, sim):
    sensor = bridge.sensor()
    sensor.connect()
    values = [ctypes.c_int32(-1) for _ in range(4)]
    assert sensor.call("sensor_get_roi", *[ctypes.byref(v) for v in values]) == 0
    assert values[1].value > 0 and values[3].value > 0
    exposure, rate = ctypes.c_int32(-1), ctypes.c_int32(-1)
    assert sensor.call("sensor_get_exposure_time", 0, ctypes.byref(exposure)) == 0
    assert exposure.value >= 0
    assert sensor.call("sensor_get_maximum_scan_rate", ctypes.byref(rate)) == 0
    assert rate.value > 0
