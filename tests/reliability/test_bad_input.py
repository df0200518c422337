"""Bad input from scripts and from the sensor side: each gives a clear error
or the documented behaviour, loses nothing that was stored, and never takes
the process down."""

import os

import numpy as np
import pytest

import corvane
from reliability_support import acquire_one_image, fresh_address, fresh_name

WIDTH = 64


def record_names(sim, function="SR_API_SetTransportResolution"):
    """The record names of one function's journal entries."""
    return [entry.split('"')[1] for entry in sim.journal() if entry.startswith(function + "(")]


# ---- names and addresses -------------------------------------------------

@pytest.mark.parametrize("name, stored", [
    ("", ""),
    ("x" * 300, "x" * 259),         # cut to the record's 259 characters
    ("Kamera-\u00e4\u00df", "Kamera-\u00e4\u00df"),  # Latin-1 passes as it is
    (" spaced name ", " spaced name "),
])
def test_odd_names_are_stored_within_the_record(sim, make_sensor, params, name, stored):
    sim.clear_journal()
    obj = make_sensor(name=name)
    # The journal shows the record's bytes as corvane_sim decodes them (Latin-1
    # bytes that are not UTF-8 read back as the name corvane was given).
    assert record_names(sim) == [stored]
    # The sensor works under that name.
    assert acquire_one_image(obj, params).shape == (50, WIDTH)
    obj.disconnect()


@pytest.mark.parametrize("name", ["Kamera-\u03a9", "\u30ab\u30e1\u30e9", "\U0001F4F7"])
def test_names_outside_latin_1_are_refused_before_any_sensor_exists(sim, make_sensor, name):
    with pytest.raises(UnicodeEncodeError):
        corvane.SmartRay(name, ip_addr=fresh_address())
    # Nothing half-made stays behind: the object's manager went with it (the
    # only one, so the vendor library was shut down), and a later object
    # starts cleanly.
    assert sim.journal()[-1] == "SR_API_Exit() = 0"
    make_sensor().connect()


@pytest.mark.parametrize("address", [
    "",
    "10.77.250.12345678",           # cut to 16 characters: no longer an address
    "300.1.1.1",
    "localhost",
    "10.77.250.1\u00e9",
])
def test_bad_addresses_fail_the_connection_with_a_status(sim, make_sensor, capfd, address):
    obj = make_sensor(ip_addr=address)
    with pytest.raises(corvane.SmartRayException) as caught:
        obj.connect(5)
    assert caught.value.error_code < 0
    assert "FATAL" not in capfd.readouterr().out  # an unchecked connection
    obj.__del__()


def test_an_absent_sensor_times_out_with_a_status(sim, make_sensor):
    address = fresh_address()
    obj = make_sensor(ip_addr=address)
    obj.get_roi()  # the record has called SR_API: the address is known
    sim.set_present(address, False)
    with pytest.raises(corvane.SmartRayException):
        obj.connect(1)


@pytest.mark.parametrize("field", ["name", "ip_addr", "config_file"])
def test_embedded_nul_characters_are_refused(sim, make_sensor, params, field):
    """A NUL would cut the text that the C side sees: another name, another
    address, another file than the script gave."""
    if field == "config_file":
        obj = make_sensor()
        obj.connect()
        with pytest.raises(ValueError, match="null"):
            obj.prepare_acquisition(params + "\0.unused", 20)
        obj.disconnect()
        return
    kwargs = {"name": "cam\0other"} if field == "name" else {"ip_addr": fresh_address() + "\0junk"}
    with pytest.raises(ValueError, match="null"):
        corvane.SmartRay(kwargs.pop("name", fresh_name()), **kwargs)
    assert sim.journal()[-1] == "SR_API_Exit() = 0"  # its manager went with it


# ---- parameter sets -----------------------------------------------------

@pytest.mark.parametrize("content, message", [
    ("[roi]\nwidth = 4096\n", "region width"),
    ("[exposure]\ntime_us = 0\n", "exposure time"),
    ("[acquisition]\nprofiles = 0\n", "profiles"),
    ("[acquisition]\ntype = 3\n", "acquisition type"),
    ("[geometry]\ntilt_pitch_deg = nan\n", "pitch"),
    ("[roi]\norigin_x = 2000\nwidth = 100\n", "roi"),
    ("[scene]\nshape = \"cube\"\n", "scene shape"),
    ("[acquisition]\nprofiles = \"many\"\n", "expected an integer"),
    ("[nonsense]\nx = 1\n", "unknown key"),
    ("[roi\nwidth = 10\n", "syntax error"),
    ("# caf\u00e9 au lait\n[roi]\nwidth = 64\n", None),  # non-ASCII in a comment is fine
    ("[scene]\nshape = \"d\u00f4me\"\n", "non-ASCII"),
    ("\u00a7 = 1\n", "non-ASCII"),
    ("\ufeff[roi]\nwidth = 64\n", None),  # a byte-order mark at the start
])
def test_parameter_sets_outside_the_limits_fail_naming_file_line_and_key(
        sim, make_sensor, tmp_path, content, message):
    path = tmp_path / "bad.toml"
    path.write_text(content, encoding="utf-8")
    obj = make_sensor()
    obj.connect()
    if message is None:
        obj.prepare_acquisition(str(path), 20)
        return
    with pytest.raises(corvane.SmartRayFatalError) as caught:
        obj.prepare_acquisition(str(path), 20)
    text = str(caught.value)
    assert str(path) in text
    assert message in text


@pytest.mark.parametrize("make_path", [
    lambda tmp: tmp / "missing.toml",
    lambda tmp: tmp,                       # a folder
    lambda tmp: tmp / ("n" * 5000 + ".toml"),  # longer than any file name
])
def test_unreadable_parameter_set_paths_fail_clearly(sim, make_sensor, tmp_path, make_path):
    obj = make_sensor()
    obj.connect()
    with pytest.raises(corvane.SmartRayFatalError, match="parameter-set"):
        obj.prepare_acquisition(str(make_path(tmp_path)), 20)


# ---- settings outside the virtual sensor's limits --------------------------

@pytest.mark.parametrize("call, error", [
    (lambda o: o.set_roi(0, 4096, 0, 100), corvane.SmartRayException),
    (lambda o: o.set_roi(2040, 64, 0, 100), corvane.SmartRayException),
    (lambda o: o.set_roi(0, 64, 1000, 200), corvane.SmartRayException),
    (lambda o: o.set_exposure_time(0, 1), AssertionError),
    (lambda o: o.set_exposure_time(5, 100), AssertionError),   # no such exposure index
    (lambda o: o.get_exposure_time(-1), AssertionError),
    (lambda o: o.enable_gain(0), corvane.SmartRayException),
    (lambda o: o.enable_gain(1000), corvane.SmartRayException),
    (lambda o: o.set_tilt_correction_pitch(90.0), corvane.SmartRayException),
    (lambda o: o.set_tilt_correction_pitch(float("nan")), corvane.SmartRayException),
    (lambda o: o.set_tilt_correction_pitch(float("inf")), corvane.SmartRayException),
    (lambda o: o.set_data_trigger_external_trigger_parameters(0, 0, 0), corvane.SmartRayException),
    (lambda o: o.set_data_trigger_external_trigger_parameters(1, -1, 0), corvane.SmartRayException),
    (lambda o: o.set_data_trigger_external_trigger_parameters(1, 0, 3), corvane.SmartRayException),
])
def test_settings_outside_the_limits_are_refused_and_change_nothing(sim, make_sensor, params, call, error):
    obj = make_sensor()
    obj.connect()
    roi = obj.get_roi()
    exposure = obj.get_exposure_time(0)
    with pytest.raises(error):
        call(obj)
    assert obj.get_roi() == roi
    assert obj.get_exposure_time(0) == exposure
    assert acquire_one_image(obj, params, connect=False).shape == (50, WIDTH)


@pytest.mark.parametrize("profiles", [0, -5, 2**31 - 1])
def test_profile_counts_outside_the_limits_are_a_fatal_error(sim, make_sensor, params, profiles):
    obj = make_sensor()
    obj.connect()
    with pytest.raises(corvane.SmartRayFatalError, match="profiles"):
        obj.prepare_acquisition(params, profiles)
    assert acquire_one_image(make_sensor(), params).shape == (50, WIDTH)


@pytest.mark.parametrize("wait", [(0, 1000, 10), (1, 1000, 0), (1, 1000, -10)])
def test_waits_that_could_never_end_are_refused(sim, make_sensor, params, wait):
    obj = make_sensor()
    obj.connect()
    with pytest.raises(corvane.SmartRayFatalError):
        obj.wait_for_acquisition(*wait)


# ---- packets of unexpected width or type ----------------------------------

@pytest.fixture
def receiving(sim, make_sensor, params):
    """A connected sensor expecting images of 10 profiles, not acquiring:
    packets come only from the test."""
    address = fresh_address()
    obj = make_sensor(ip_addr=address)
    obj.connect()
    obj.prepare_acquisition(params, 10)
    obj.start_acquisition()
    obj.stop_acquisition()  # the counts are read; the store is ours now
    obj.clear_image_data_cache()
    return obj, address


def deliver(sim, address, image_type, profiles, width, value=7):
    block = np.full((profiles, width), value, np.uint16)
    if image_type >= 10:
        return sim.deliver_zmap_packet(address, image_type, block, block, block)
    return sim.deliver_profile_packet(address, image_type, block, block, block)


@pytest.mark.parametrize("packets", [
    [(1, 5, 64), (1, 5, 32)],       # the second packet narrower than the record
    [(1, 5, 64), (1, 5, 128)],      # or wider
    [(42, 10, 64)],                 # an image type the bridge does not know
    [(1, 15, 64)],                  # more profiles than an image has
    [(1, 0, 64), (1, 10, 0)],       # empty blocks
])
def test_odd_packets_never_make_a_complete_image_and_break_nothing(sim, receiving, params, packets):
    obj, address = receiving
    for image_type, profiles, width in packets:
        assert deliver(sim, address, image_type, profiles, width) == 0
    with pytest.raises(ValueError, match="Empty Image"):
        obj.fetch_image()
    # A proper image after them is still found and fetched whole.
    obj.clear_image_data_cache()
    assert deliver(sim, address, 1, 10, WIDTH, value=1234) == 0
    image = obj.fetch_image()
    assert image.shape == (10, WIDTH)
    assert np.all(image == 1234)


def test_one_huge_packet_is_stored_whole(sim, receiving):
    obj, address = receiving
    width = 2048
    block = np.arange(10 * width, dtype=np.uint32).astype(np.uint16).reshape(10, width)
    assert sim.deliver_profile_packet(address, 1, block) == 0
    np.testing.assert_array_equal(obj.fetch_image(), block)


@pytest.mark.parametrize("deliver_other", [
    lambda sim, address: sim.deliver_live_frame(address, np.full((10, WIDTH), 9, np.uint8)),
    lambda sim, address: deliver(sim, address, 10, 10, WIDTH),
], ids=["live-frame", "zmap"])
def test_a_complete_image_of_another_kind_is_no_profile_image(sim, receiving, deliver_other):
    obj, address = receiving
    assert deliver_other(sim, address) == 0
    # The record is complete, but it has no profile values to copy.
    with pytest.raises(AssertionError):
        obj.fetch_image()


# ---- point-cloud files that cannot be written -----------------------------

@pytest.fixture
def point_cloud_sensor(sim, make_sensor, tmp_path):
    params = tmp_path / "cloud.toml"
    params.write_text("[acquisition]\ntype = 5\nprofile_rate = 1000000\n"
                      "[roi]\norigin_x = 992\nwidth = 64\nheight = 16\n[exposure]\ntime_us = 5\n")
    obj = make_sensor()
    obj.connect()
    return obj, str(params)


@pytest.mark.parametrize("target", ["missing-folder/cloud", "is-a-folder"])
def test_point_cloud_to_an_unwritable_place_is_an_error_before_acquiring(
        sim, point_cloud_sensor, tmp_path, target):
    from corvane_tools import acquire_point_cloud
    obj, params = point_cloud_sensor
    (tmp_path / "is-a-folder_1.txt").mkdir()
    base = tmp_path / target
    with pytest.raises(OSError):
        acquire_point_cloud(obj, base, config_file=params, profile_count=20,
                            timeout_ms=60000, step_ms=5)
    # The sensor is still usable and the next save to a good place works.
    path = acquire_point_cloud(obj, tmp_path / "good", config_file=params, profile_count=20,
                               timeout_ms=60000, step_ms=5)
    assert path.read_text().count("\n") > 4


def test_bridge_save_to_an_unwritable_path_reports_failed_and_goes_on(sim, point_cloud_sensor, tmp_path, capfd):
    """The bridge's own save (no checks in front of it): the failure is logged
    as " Failed!", the export returns, and the process goes on."""
    from corvane_tools import _exports
    obj, params = point_cloud_sensor
    obj.prepare_acquisition(params, 20, 5)
    _exports.prepare_point_clouds_acquisition(obj._sensor, os.fsencode(tmp_path / "no" / "cloud"),
                                              0.1, True, 60000, 5)
    obj.start_acquisition()
    _exports.point_cloud_acquisition(obj._sensor)
    _exports.save_last_point_cloud_acquisition(obj._sensor)
    obj.stop_acquisition()
    out = capfd.readouterr().out
    assert "--- Saving Point Cloud data to file... Failed!" in out
    assert not (tmp_path / "no").exists()
