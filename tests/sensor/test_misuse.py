"""No ordinary misuse of Sensor reaches the bridge's fatal report: each is a
clear Python error, SR_API's session goes on (the journal shows no
SR_API_Exit while another sensor stays open, and that one still acquires), and
the same object then opens and grabs an image."""
import logging

import numpy as np
import pytest

from corvane_tools import Sensor, SensorError, SensorStateError, SensorTimeoutError
from sensor_support import EXTERNAL

GOOD = "[acquisition]\nprofile_rate = 0\n[roi]\nwidth = 256\n"


def _exits(sim):
    return [entry for entry in sim.journal() if entry.startswith("SR_API_Exit(")]


@pytest.fixture
def bystander(params, address):
    """Another open sensor: its manager keeps SR_API's session up, so an
    SR_API_Exit could only come from a fatal report."""
    other = ".".join(address.split(".")[:2] + ["250", address.split(".")[3]])
    cam = Sensor(other, name="bystander", params=params(GOOD, "bystander.toml"), profiles=10)
    cam.open()
    yield cam
    assert cam.grab(timeout=30).shape == (10, 256)  # its session went on
    cam.close()


# (id, constructor keywords, what the user does, the error, words of its
# message, what fixes it)
CASES = [
    ("missing-params", {"params": "missing.toml"}, lambda cam, f: cam.open(),
     FileNotFoundError, "missing.toml", lambda cam, f: setattr(cam, "params", f["good"])),
    ("params-is-a-folder", {"params": "."}, lambda cam, f: cam.open(),
     IsADirectoryError, "folder", lambda cam, f: setattr(cam, "params", f["good"])),
    ("params-refused", {"params": "broken.toml"}, lambda cam, f: cam.open(),
     SensorError, "broken.toml:2", lambda cam, f: setattr(cam, "params", f["good"])),
    ("too-many-profiles", {"profiles": 2_000_000}, lambda cam, f: cam.open(),
     SensorError, "2000000", lambda cam, f: setattr(cam, "profiles", 20)),
    ("grab-before-open", {}, lambda cam, f: cam.grab(), SensorStateError, "open() it first", None),
    ("start-before-open", {}, lambda cam, f: cam.start(), SensorStateError, "closed", None),
    ("roi-before-open", {}, lambda cam, f: cam.roi, SensorStateError, "closed", None),
    ("open-twice", {}, lambda cam, f: (cam.open(), cam.open()), SensorStateError, "open already",
     None),
    ("exposure-out-of-range", {}, lambda cam, f: (cam.open(), setattr(cam, "exposure_us", 1)),
     SensorError, "5..100000", None),
    ("exposure-beyond-int32", {}, lambda cam, f: (cam.open(), setattr(cam, "exposure_us", 2**40)),
     ValueError, "exposure_us", None),
    ("roi-outside-the-frame", {}, lambda cam, f: (cam.open(), setattr(cam, "roi", (0, 4096, 0, 10))),
     SensorError, "region width 4096", None),
    ("roi-not-four", {}, lambda cam, f: (cam.open(), setattr(cam, "roi", (0, 10))), ValueError,
     "4 values", None),
    ("profiles-zero-when-open", {}, lambda cam, f: (cam.open(), setattr(cam, "profiles", 0)),
     ValueError, "profiles", None),
    ("profiles-beyond-int32", {}, lambda cam, f: setattr(cam, "profiles", 2**31), ValueError,
     "profiles", None),
    ("unknown-image-type", {}, lambda cam, f: (cam.open(), setattr(cam, "image_type", "live")),
     ValueError, "image_type", None),
    ("start-twice", {}, lambda cam, f: (cam.open(), cam.start(), cam.start()), SensorStateError,
     "runs already", lambda cam, f: cam.stop()),
    ("settings-while-acquiring", {}, lambda cam, f: (cam.open(), cam.start(),
                                                    setattr(cam, "profiles", 10)),
     SensorStateError, "stop the acquisition", lambda cam, f: cam.stop()),
    ("grab-times-out", {"params": "external.toml"}, lambda cam, f: (cam.open(), cam.grab(0.05)),
     SensorTimeoutError, "waiting 0.05 s", lambda cam, f: setattr(cam, "params", f["good"])),
]


@pytest.mark.parametrize("kwargs, act, error, words, fix", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_misuse_is_a_clear_error_and_the_object_then_grabs(tmp_path, monkeypatch, sim, address,
                                                            bystander, caplog, kwargs, act, error,
                                                            words, fix):
    monkeypatch.chdir(tmp_path)
    files = {"good": tmp_path / "good.toml"}
    files["good"].write_text(GOOD)
    (tmp_path / "broken.toml").write_text("[acquisition]\nprofiles = 'many'\n")
    (tmp_path / "external.toml").write_text(EXTERNAL + GOOD)
    caplog.set_level(logging.DEBUG, logger="corvane.bridge")
    cam = Sensor(address, **{"profiles": 20, "params": files["good"], **kwargs})
    try:
        with pytest.raises(error, match=None) as raised:
            act(cam, files)
        assert words in str(raised.value)
        if isinstance(raised.value, SensorError):
            assert raised.value.text and str(raised.value.error_code) in str(raised.value)
        assert _exits(sim) == []
        if fix is not None:
            fix(cam, files)
        if not cam.is_open:
            cam.open()
        image = cam.grab(timeout=30)
        assert image.shape == (20, 256) and np.any(image.valid)
    finally:
        cam.close()
    assert "FATAL" not in caplog.text
    assert _exits(sim) == []


@pytest.mark.parametrize("kwargs, error", [
    ({"profiles": 0}, ValueError), ({"profiles": 2**31}, ValueError), ({"profiles": True}, TypeError),
    ({"profiles": 10.0}, TypeError), ({"image_type": "live"}, ValueError),
    ({"image_type": 4}, ValueError), ({"port": 70000}, ValueError), ({"port": 0}, ValueError),
    ({"name": "a\0b"}, ValueError), ({"name": "x" * 300}, ValueError), ({"name": "\u20ac"}, ValueError),
    ({"max_images": 0}, ValueError), ({"max_images": 2**31}, ValueError), ({"params": 5}, TypeError),
], ids=lambda value: repr(value))
def test_bad_arguments_are_refused_before_anything_is_called(sim, address, kwargs, error):
    sim.clear_journal()
    with pytest.raises(error):
        Sensor(address, **kwargs)
    assert sim.journal() == []


@pytest.mark.parametrize("address, error", [("300.1.2.3", ValueError), ("10.1.2", ValueError),
                                            ("cam1", ValueError), (None, TypeError)])
def test_an_address_that_is_no_ipv4_address_is_refused(sim, address, error):
    sim.clear_journal()
    with pytest.raises(error):
        Sensor(address)
    assert sim.journal() == []


def test_an_absent_sensor_is_a_sensor_error_and_opens_once_present(sim, address, params, bystander):
    path = params(GOOD)
    cam = Sensor(address, params=path, profiles=20)
    sim_address = address
    # corvane_sim knows an address once a record used it: open once.
    cam.open()
    cam.close()
    sim.set_present(sim_address, False)
    with pytest.raises(SensorError) as refused:
        cam.open()
    assert refused.value.error_code == -4 and "time-out" in refused.value.text
    assert not cam.is_open
    sim.set_present(sim_address, True)
    with cam:
        assert cam.grab(timeout=30).shape == (20, 256)
    assert _exits(sim) == []


def test_sensor_error_is_caught_by_smartray_exception_clauses(address):
    import corvane
    cam = Sensor(address)
    cam.open()
    try:
        with pytest.raises(corvane.SmartRayException) as raised:
            cam.exposure_us = 1
        assert isinstance(raised.value, SensorError) and raised.value.error_code == -10
        assert raised.value.text in str(raised.value)
    finally:
        cam.close()
