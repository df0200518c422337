"""SmartRay construction, connection and settings through the whole stack;
the virtual sensor's journal shows what reached SR_API."""

import ctypes
import gc
import subprocess
import sys
import os

import pytest

import corvane

SmartRay = corvane.SmartRay


def test_construction_creates_manager_and_sensor_without_connecting(sim, calls):
    obj = SmartRay("cam-construct", ip_addr="192.168.178.7")
    try:
        assert list(vars(obj)) == ["_manager", "_sensor", "_image_buffer", "_image_type"]
        assert isinstance(obj._manager, int) and isinstance(obj._sensor, int)
        assert obj._image_buffer is None
        assert obj._image_type == -1
        journal = sim.journal()
        assert journal[0].startswith("SR_API_Initalize(*) = 0")
        assert 'SR_API_SetTransportResolution("cam-construct", 0.1) = 0' in journal
        assert not calls("SR_API_ConnectSensor")
    finally:
        obj.__del__()


def test_construction_passes_latin1_name_default_index_address_and_port(monkeypatch, make_sensor):
    seen = []
    real = corvane._sensor_create

    def recording(manager, name, index, ip_addr, port):
        seen.append((manager, name.value, index, ip_addr.value, port))
        return real(manager, name, index, ip_addr, port)

    monkeypatch.setattr(corvane, "_sensor_create", recording)
    obj = SmartRay("Kamera-\xe9")
    try:
        assert seen == [(obj._manager, b"Kamera-\xe9", 0, b"192.168.178.200", 40)]
    finally:
        obj.__del__()


class StrSubclass(str):
    pass


@pytest.mark.parametrize("args, kwargs, parameter, given", [
    ((5,), {}, "name", "int"),
    ((b"cam",), {}, "name", "bytes"),
    ((StrSubclass("cam"),), {}, "name", "StrSubclass"),
    (("cam",), {"ip_addr": b"192.168.178.9"}, "ip_addr", "bytes"),
    (("cam", 0, 192), {}, "ip_addr", "int"),
])
def test_text_arguments_must_be_exactly_str(sim, args, kwargs, parameter, given, monkeypatch):
    ignored = []
    monkeypatch.setattr(sys, "unraisablehook", ignored.append)
    with pytest.raises(TypeError) as caught:
        SmartRay(*args, **kwargs)
    assert str(caught.value) == f"Argument '{parameter}' has incorrect type (expected str, got {given})"
    del caught
    gc.collect()
    assert sim.journal() == []  # refused before any bridge call
    # The object never got a manager: its __del__ has nothing to free and
    # stays silent.
    assert ignored == []


@pytest.mark.parametrize("kwargs, error", [
    ({"name": None}, TypeError),
    ({"name": "cam", "ip_addr": None}, TypeError),
    ({"name": "cam\u20ac"}, UnicodeEncodeError),
])
def test_text_that_cannot_be_encoded_fails_after_the_manager_was_made(sim, kwargs, error, calls):
    with pytest.raises(error):
        SmartRay(**kwargs)
    gc.collect()
    # The manager was created and is freed again when the object goes.
    assert calls("SR_API_Initalize") and calls("SR_API_Exit")
    assert not calls("SR_API_SetTransportResolution")


@pytest.mark.parametrize("args, passed", [((), 60), ((2.9,), 2), (("7",), 7), ((5,), 5)])
def test_connect_converts_the_timeout_with_int(sim, sensor, args, passed, calls):
    sensor.connect(*args)
    assert calls("SR_API_ConnectSensor")[-1].endswith(f", {passed}) = 0")


def test_connect_failure_raises_the_vendor_status(sim, make_sensor):
    obj = make_sensor(ip_addr="192.168.178.251")
    sim.set_present("192.168.178.251", False)
    with pytest.raises(corvane.SmartRayException) as caught:
        obj.connect(1)
    assert caught.value.error_code != 0
    assert str(caught.value) == f"SmartRay Exception: {caught.value.error_code}"


def test_gain_sends_flag_and_value(sim, connected, calls):
    connected.enable_gain(3)
    connected.disable_gain()
    name = calls("SR_API_SetGain")[0].split('"')[1]
    assert calls("SR_API_SetGain") == [f'SR_API_SetGain("{name}", 1, 3) = 0',
                                               f'SR_API_SetGain("{name}", 0, 1) = 0']


@pytest.mark.parametrize("call", [
    lambda s: s.enable_gain(1.5),
    lambda s: s.set_roi(0, 10.0, 0, 10),
    lambda s: s.set_exposure_time(0, "100"),
    lambda s: s.set_data_trigger_external_trigger_parameters(1, 0, None),
])
def test_int_arguments_reach_ctypes_unconverted(sim, connected, call):
    sim.clear_journal()
    with pytest.raises(ctypes.ArgumentError):
        call(connected)
    assert sim.journal() == []


def test_a_refused_pass_through_setting_raises_smartray_exception(sim, connected):
    sim.fail_next("SR_API_SetGain", -42, "gain refused")
    with pytest.raises(corvane.SmartRayException) as caught:
        connected.enable_gain(2)
    assert caught.value.error_code == -42
    connected.enable_gain(2)  # nothing fatal happened: the sensor goes on


def test_exposure_time_round_trip(connected):
    original = connected.get_exposure_time(0)
    assert isinstance(original, int)
    connected.set_exposure_time(0, original + 1)
    assert connected.get_exposure_time(0) == original + 1


@pytest.mark.parametrize("function, call, message", [
    ("SR_API_GetExposureTime", lambda s: s.get_exposure_time(0),
     "Smart Ray Error: failed to get exposure time. Return code: -5"),
    ("SR_API_SetExposureTime", lambda s: s.set_exposure_time(0, 100),
     "Smart Ray Error: failed to set exposure time. Return code: -5"),
])
def test_exposure_time_failures_are_assertions(sim, connected, function, call, message):
    sim.fail_next(function, -5)
    with pytest.raises(AssertionError) as caught:
        call(connected)
    assert caught.value.args == (message,)


def test_roi_comes_back_as_origin_x_width_origin_y_height(connected):
    _, width, _, height = connected.get_roi()
    roi = (2, width - 6, 1, height - 3)
    connected.set_roi(*roi)
    assert connected.get_roi() == roi


@pytest.mark.parametrize("roi", [(-1, 10, 0, 10), (0, 0, 0, 10), (0, 10, -1, 10), (0, 10, 0, 0)])
def test_roi_bounds_are_asserted_before_the_bridge(sim, connected, roi):
    sim.clear_journal()
    with pytest.raises(AssertionError) as caught:
        connected.set_roi(*roi)
    assert caught.value.args == ()
    assert sim.journal() == []


@pytest.mark.parametrize("roi", [(None, 10, 0, 10), (0, "10", 0, 10)])
def test_roi_bound_that_is_no_number_fails_in_the_comparison(sim, connected, roi):
    # The comparison with 0 refuses it (TypeError), before ctypes would.
    sim.clear_journal()
    with pytest.raises(TypeError):
        connected.set_roi(*roi)
    assert sim.journal() == []


def test_roi_refused_by_the_sensor_raises_smartray_exception(sim, connected):
    sim.fail_next("SR_API_SetROI", -9)
    with pytest.raises(corvane.SmartRayException) as caught:
        connected.set_roi(0, 1, 0, 1)
    assert caught.value.error_code == -9


@pytest.mark.parametrize("degree, journal", [(2, "2"), (2.5, "2.5"), (True, "1"), (-0.1, "-0.1")])
def test_tilt_pitch_is_converted_to_float(sim, connected, degree, journal, calls):
    connected.set_tilt_correction_pitch(degree)
    assert calls("SR_API_SetTiltCorrectionPitch")[-1].endswith(f", {journal}) = 0")


@pytest.mark.parametrize("degree", ["2", None, [1.0]])
def test_tilt_pitch_that_is_no_number_is_refused(sim, connected, degree):
    with pytest.raises(TypeError):
        connected.set_tilt_correction_pitch(degree)


def test_trigger_parameters_keep_their_order(sim, connected, calls):
    connected.set_data_trigger_external_trigger_parameters(
        2, 0, SmartRay.DataTriggerExternalTriggerDirectionBoth)
    entry = calls("SR_API_SetDataTriggerExternalTriggerParameters")[-1]
    assert entry.endswith(", 2, 0, 2) = 0")


def test_configure_acquisition_sends_the_settings_and_leaves_the_image_type(sim, connected):
    sim.clear_journal()
    connected.configure_acquisition(500)
    names = [entry.split("(")[0] for entry in sim.journal()]
    assert names == ["SR_API_SetImageAcquisitionType", "SR_API_SetNumberOfProfilesToCapture",
                     "SR_API_SetPacketSize", "SR_API_SetPacketTimeOut", "SR_API_SendParameterSetToSensor"]
    assert sim.journal()[0].endswith(", 0) = 0") and sim.journal()[1].endswith(", 500) = 0")
    assert connected._image_type == -1


def test_rebinding_the_profile_constant_does_not_change_the_defaults(sim, connected, params, monkeypatch, calls):
    monkeypatch.setattr(SmartRay, "ImageTypeProfile", 9)
    sim.clear_journal()
    connected.configure_acquisition(100)
    connected.prepare_acquisition(params, 100)
    types = calls("SR_API_SetImageAcquisitionType")
    assert len(types) == 2 and all(entry.endswith(", 0) = 0") for entry in types)
    assert connected._image_type == 0


def test_prepare_profile_acquisition_uses_the_class_constant_at_the_call(sim, connected, params, monkeypatch):
    calls = []
    monkeypatch.setattr(SmartRay, "prepare_acquisition", lambda self, *args: calls.append(args))
    connected.prepare_profile_acquisition(params, 500)
    monkeypatch.setattr(SmartRay, "ImageTypeProfile", 4)
    connected.prepare_profile_acquisition(params, 7)
    assert calls == [(params, 500, 0), (params, 7, 4)]


def test_prepare_acquisition_calls_in_order_and_records_the_type(sim, connected, params):
    sim.clear_journal()
    connected.prepare_acquisition(params, 100, SmartRay.ImageTypeZMap)
    names = [entry.split("(")[0] for entry in sim.journal()]
    assert names[:2] == ["SR_API_LoadCalibrationDataFromSensor", "SR_API_LoadParameterSetFromFile"]
    assert names[-1] == "SR_API_SendParameterSetToSensor"
    assert f', "{params}") = 0' in sim.journal()[1]
    assert connected._image_type == 4


def test_prepare_profile_acquisition_makes_the_four_calls_with_the_profile_type(sim, connected, params):
    connected.prepare_acquisition(params, 10, SmartRay.ImageTypeZMap)
    sim.clear_journal()
    connected.prepare_profile_acquisition(params, 500)
    journal = sim.journal()
    assert [entry.split("(")[0] for entry in journal] == [
        "SR_API_LoadCalibrationDataFromSensor", "SR_API_LoadParameterSetFromFile",
        "SR_API_SetImageAcquisitionType", "SR_API_SetNumberOfProfilesToCapture",
        "SR_API_SetPacketSize", "SR_API_SetPacketTimeOut", "SR_API_SendParameterSetToSensor"]
    assert journal[2].endswith(", 0) = 0") and journal[3].endswith(", 500) = 0")
    assert connected._image_type == SmartRay.ImageTypeProfile


# method call, the status binding that returns a non-zero code, the bindings
# that must not follow it
STOPPING_STATUS = [
    (lambda s, p: s.configure_acquisition(100), "_sensor_configure_3d_image_acquisition",
     ["_sensor_apply_parameter_set"]),
    (lambda s, p: s.prepare_acquisition(p, 100, SmartRay.ImageTypeZMap), "_sensor_load_calibration_data_from_device",
     ["_sensor_load_parameters_from_file", "_sensor_configure_3d_image_acquisition", "_sensor_apply_parameter_set"]),
    (lambda s, p: s.prepare_acquisition(p, 100, SmartRay.ImageTypeZMap), "_sensor_configure_3d_image_acquisition",
     ["_sensor_apply_parameter_set"]),
    (lambda s, p: s.prepare_profile_acquisition(p, 100), "_sensor_apply_parameter_set", []),
]


@pytest.mark.parametrize("call, failing, skipped", STOPPING_STATUS)
def test_a_non_zero_status_stops_the_method_at_that_call(sim, connected, params, monkeypatch, call, failing, skipped):
    made = []
    def refusing(*args):
        made.append(failing)
        return corvane._sr_err_checker(-4)  # what the binding does with a status of -4

    monkeypatch.setattr(corvane, failing, refusing)
    for name in skipped:
        monkeypatch.setattr(corvane, name, lambda *args, _name=name: made.append(_name))
    connected._image_type = 7
    with pytest.raises(corvane.SmartRayException) as caught:
        call(connected, params)
    assert caught.value.error_code == -4
    assert made == [failing]
    assert connected._image_type == 7  # recorded only after every call succeeded


def test_prepare_acquisition_with_a_path_of_none_fails_at_the_encoding(sim, connected):
    sim.clear_journal()
    with pytest.raises(TypeError):
        connected.prepare_acquisition(None, 100)
    assert [entry.split("(")[0] for entry in sim.journal()] == ["SR_API_LoadCalibrationDataFromSensor"]


def test_prepare_acquisition_refuses_a_path_that_is_not_str(sim, connected, tmp_path):
    with pytest.raises(TypeError, match=r"^Argument 'config_file' has incorrect type \(expected str, got PosixPath\)$"):
        connected.prepare_acquisition(tmp_path / "x.toml", 100)


def test_text_for_a_c_string_binding_is_refused_before_the_library(sim, connected, params):
    sim.clear_journal()
    with pytest.raises(ctypes.ArgumentError):
        corvane._sensor_load_parameters_from_file(connected._sensor, params)
    assert sim.journal() == []


def test_results_of_status_and_no_result_bindings_are_none(sim, connected):
    assert corvane._sensor_apply_parameter_set(connected._sensor) is None
    assert corvane._sensor_clear_image_data(connected._sensor) is None
    assert corvane._set_smoothing_filter_level(0) is None
    assert corvane._sensor_disconnect(connected._sensor) is None
    assert corvane._sensor_disconnect(connected._sensor) is None  # not connected any more
    assert corvane._sensor_get_last_image_data(connected._sensor) is None


def test_maximum_scan_rate_binding_fills_its_out_parameter(connected):
    rate = ctypes.c_int(-1)
    assert corvane._sensor_get_maximum_scan_rate(connected._sensor, ctypes.pointer(rate)) is None
    assert rate.value > 0


def test_assertions_are_skipped_under_optimisation(tmp_path):
    # A fresh interpreter with -O: the failed exposure read returns what the
    # holder has, the out-of-range region reaches the sensor.
    script = tmp_path / "optimised.py"
    script.write_text(
        "import corvane, corvane_sim\n"
        "s = corvane.SmartRay('opt', ip_addr='192.168.178.33')\n"
        "s.connect()\n"
        "corvane_sim.fail_next('SR_API_GetExposureTime', -5)\n"
        "print('EXPOSURE', s.get_exposure_time(0))\n"
        "corvane_sim.fail_next('SR_API_SetExposureTime', -5)\n"
        "print('SET', s.set_exposure_time(0, 100))\n"
        "try:\n"
        "    s.set_roi(-1, 10, 0, 10)\n"
        "except corvane.SmartRayException as error:\n"
        "    print('ROI', error.error_code != 0)\n"
        "s.disconnect()\n"
        "del s\n")
    result = subprocess.run([sys.executable, "-O", str(script)], capture_output=True, text=True,
                            env=dict(os.environ), timeout=120)
    assert result.returncode == 0, result.stderr
    assert "EXPOSURE 0" in result.stdout
    assert "SET None" in result.stdout
    assert "ROI True" in result.stdout


def test_disconnect_and_clear_cache(sim, connected, calls):
    connected.clear_image_data_cache()
    connected.disconnect()
    assert calls("SR_API_DisconnectSensor")
    connected.disconnect()  # a second time does nothing
    assert len(calls("SR_API_DisconnectSensor")) == 1
