"""Integer arguments of SmartRay against the range of their C type: the
bounds reach the bridge unchanged, one beyond raises OverflowError before any
call (ctypes alone would pass the low 32 bits: 2**32 + 10 profiles as 10)."""

import itertools

import numpy as np
import pytest

import corvane

INT32 = (-2**31, 2**31 - 1)
PORT = (0, 65535)  # uint16_t in the bridge

_numbers = itertools.count(1)


def packet_probe(obj):
    """Filter settings show in the SR_API filter calls of the next packet."""
    import corvane_sim

    corvane_sim.deliver_profile_packet(obj.address, 1, np.ones((1, 16), np.uint16))


def connect_probe(obj):
    corvane._sensor_connect(obj._sensor)  # logs the configured address and port


# Subjects: "new" calls the factory of SmartRay objects, "idle" a SmartRay
# not connected, "connected" a connected one, "acquiring" a connected one
# acquiring on an external trigger (it delivers nothing of its own).
#
# parameter, range, subject, call (v: the value under test), a probe run
# after an accepted call, and what the journal (or, after "log:", the bridge's
# log) then holds for the low and the high bound ({n}: sensor name, {v} value).
CASES = [
    ("index", INT32, "new", lambda make, v: make(index=v), None, None),
    ("port", PORT, "new", lambda make, v: make(port=v), connect_probe,
     "log:configured to {a}:{v}\n"),
    ("x", INT32, "acquiring", lambda s, v: s.set_median_filter_kernel_size(v, 1), packet_probe,
     "SR_API_MedianFilter({v}, 1, "),
    ("y", INT32, "acquiring", lambda s, v: s.set_median_filter_kernel_size(1, v), packet_probe,
     "SR_API_MedianFilter(1, {v}, "),
    ("level", INT32, "acquiring", lambda s, v: s.set_smoothing_filter_level(v), packet_probe,
     "SR_API_SmoothImage(*, 16, 1, {v})"),
    ("timeout", INT32, "idle", lambda s, v: s.connect(v), None, 'SR_API_ConnectSensor("{n}", {v})'),
    ("sample_count", INT32, "acquiring", lambda s, v: s.configure_acquisition(v), None,
     'SR_API_SetNumberOfProfilesToCapture("{n}", {v})'),
    ("image_type", INT32, "acquiring", lambda s, v: s.configure_acquisition(1, v), None,
     'SR_API_SetImageAcquisitionType("{n}", {v})'),
    ("gain", INT32, "acquiring", lambda s, v: s.enable_gain(v), None, 'SR_API_SetGain("{n}", 1, {v})'),
    ("index", INT32, "acquiring", lambda s, v: s.get_exposure_time(v), None,
     'SR_API_GetExposureTime("{n}", {v}, *)'),
    ("index", INT32, "acquiring", lambda s, v: s.set_exposure_time(v, 100), None,
     'SR_API_SetExposureTime("{n}", {v}, 100)'),
    ("value", INT32, "acquiring", lambda s, v: s.set_exposure_time(0, v), None,
     'SR_API_SetExposureTime("{n}", 0, {v})'),
    # set_roi keeps testing its lower bounds first: below them, also beyond
    # the C type, it raises AssertionError (see LOW_ERROR).
    ("origin_x", (0, INT32[1]), "acquiring", lambda s, v: s.set_roi(v, 16, 0, 1), None,
     'SR_API_SetROI("{n}", {v}, 16, 0, 1)'),
    ("width", (1, INT32[1]), "acquiring", lambda s, v: s.set_roi(0, v, 0, 1), None,
     'SR_API_SetROI("{n}", 0, {v}, 0, 1)'),
    ("origin_y", (0, INT32[1]), "acquiring", lambda s, v: s.set_roi(0, 16, v, 1), None,
     'SR_API_SetROI("{n}", 0, 16, {v}, 1)'),
    ("height", (1, INT32[1]), "acquiring", lambda s, v: s.set_roi(0, 16, 0, v), None,
     'SR_API_SetROI("{n}", 0, 16, 0, {v})'),
    ("trigger_divider", INT32, "acquiring",
     lambda s, v: s.set_data_trigger_external_trigger_parameters(v, 0, 0), None,
     'SR_API_SetDataTriggerExternalTriggerParameters("{n}", {v}, 0, 0)'),
    ("trigger_delay", INT32, "acquiring",
     lambda s, v: s.set_data_trigger_external_trigger_parameters(1, v, 0), None,
     'SR_API_SetDataTriggerExternalTriggerParameters("{n}", 1, {v}, 0)'),
    ("trigger_direction", INT32, "acquiring",
     lambda s, v: s.set_data_trigger_external_trigger_parameters(1, 0, v), None,
     'SR_API_SetDataTriggerExternalTriggerParameters("{n}", 1, 0, {v})'),
    ("sample_count", INT32, "connected", lambda s, v: s.prepare_acquisition(s.params, v), None,
     'SR_API_SetNumberOfProfilesToCapture("{n}", {v})'),
    ("image_type", INT32, "connected", lambda s, v: s.prepare_acquisition(s.params, 1, v), None,
     'SR_API_SetImageAcquisitionType("{n}", {v})'),
    ("profile_count", INT32, "connected", lambda s, v: s.prepare_profile_acquisition(s.params, v),
     None,
     'SR_API_SetNumberOfProfilesToCapture("{n}", {v})'),
    # The other two arguments make a wait that got its value end at once (a
    # count below 1 is refused before the first sleep, a step of 1 ms with a
    # time-out of 1 ms ends after one step), so that a value cut to 32 bits
    # shows as a fatal report instead of a wait of weeks.
    ("expected_image_count", INT32, "acquiring", lambda s, v: s.wait_for_acquisition(v, 1, 1), None,
     ("log:FATAL: FAIL: Expected image count must be at least 1!",
      "log:Waiting for acquisition of {v} image(s)")),
    ("acquisition_timeout_ms", INT32, "acquiring", lambda s, v: s.wait_for_acquisition(0, v, 1),
     None, "log:FATAL: FAIL: Expected image count must be at least 1!"),
    ("acquisition_step_timeout_ms", INT32, "acquiring", lambda s, v: s.wait_for_acquisition(0, 1, v),
     None, "log:FATAL: FAIL: Expected image count must be at least 1!"),
]
LOW_ERROR = {"origin_x": AssertionError, "width": AssertionError,
             "origin_y": AssertionError, "height": AssertionError}

# What an accepted bound may raise: the virtual sensor refuses many of them
# (a status, a fatal report for checked calls, the exposure assertion).
REFUSALS = (corvane.SmartRayException, corvane.SmartRayFatalError, AssertionError)


def _params(beyond):
    params = []
    for parameter, (low, high), subject, call, probe, shows in CASES:
        methods = [name for name in call.__code__.co_names if name != "params"]
        method = methods[0] if methods else "SmartRay"
        values = (low - 1, high + 1) if beyond else (low, high)
        for side, value in enumerate(values):
            shown = shows[side] if isinstance(shows, tuple) else shows
            params.append(pytest.param(parameter, subject, call, probe, shown, side, value,
                                       id=f"{method}-{parameter}={value}"))
    return params


@pytest.fixture
def subjects(make_sensor, tmp_path):
    external = tmp_path / "external.toml"
    external.write_text('[trigger]\nmode = "external"\n')

    def new(**kwargs):
        n = next(_numbers)
        name, address = f"range-{n}", f"10.66.{(n >> 8) & 255}.{n & 255}"
        obj = make_sensor(name, ip_addr=address, **kwargs)
        obj.name, obj.address, obj.params = name, address, str(external)
        return obj

    def make(subject):
        if subject == "new":
            return new
        obj = new()
        if subject in ("connected", "acquiring"):
            obj.connect()
        if subject == "acquiring":
            obj.prepare_acquisition(obj.params, 1)
            obj.start_acquisition()
        return obj

    return make


@pytest.mark.parametrize("parameter, subject, call, probe, shows, side, value", _params(False))
def test_the_bounds_reach_the_bridge_unchanged(sim, subjects, capfd, parameter, subject, call,
                                              probe, shows, side, value):
    target = subjects(subject)
    sim.clear_journal()
    capfd.readouterr()
    try:
        result = call(target, value)
    except REFUSALS:
        result = None
    obj = result if subject == "new" else target
    if probe is not None:
        probe(obj)
    if shows is None:
        assert isinstance(obj, corvane.SmartRay)
        return
    expected = shows.format(n=obj.name, v=value, a=obj.address)
    if expected.startswith("log:"):
        assert expected[4:] in capfd.readouterr().out
    else:
        assert any(entry.startswith(expected) for entry in sim.journal()), sim.journal()


# An object whose __init__ stopped before it made its manager reports an
# AttributeError from __del__, as after an argument error at the call.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("parameter, subject, call, probe, shows, side, value", _params(True))
def test_one_beyond_raises_overflow_error_before_any_call(sim, subjects, parameter, subject, call,
                                                         probe, shows, side, value):
    target = subjects(subject)
    probing = probe is not None and subject != "new"
    sim.clear_journal()
    if probing:
        probe(target)  # what the probe shows of the settings in force now
    before = sim.journal()
    sim.clear_journal()
    error = LOW_ERROR.get(parameter, OverflowError) if side == 0 else OverflowError
    with pytest.raises(error) as caught:
        call(target, value)
    if error is OverflowError:
        assert parameter in str(caught.value) and str(value) in str(caught.value)
    assert sim.journal() == []
    if probing:
        probe(target)
        assert sim.journal() == before  # the setting in force did not change


@pytest.mark.parametrize("value", [np.int64(2**32 + 10), True])
def test_other_integer_types_count_by_their_value(sim, subjects, value):
    # numpy integers (which ctypes would also cut) are checked by their
    # value; a bool is an int.
    obj = subjects("acquiring")
    sim.clear_journal()
    if value is True:
        obj.enable_gain(value)
        assert any(entry.startswith(f'SR_API_SetGain("') and entry.endswith(", 1, 1) = 0")
                   for entry in sim.journal())
    else:
        with pytest.raises(OverflowError):
            obj.enable_gain(value)
        assert sim.journal() == []


@pytest.fixture(autouse=True)
def filters_back(sim):
    yield
    corvane._set_median_filter_kernel_size(1, 1)
    corvane._set_smoothing_filter_level(0)
