"""The road of one image, end to end: SmartRay, bridge and virtual sensor
with its generated scene."""

import gc
import pathlib

import numpy as np
import pytest

import corvane

SmartRay = corvane.SmartRay
SHIPPED = pathlib.Path(__file__).resolve().parents[2] / "examples" / "params"


def acquire(sensor, params, profiles, image_type):
    sensor.prepare_acquisition(params, profiles, image_type)
    sensor.clear_image_data_cache()
    sensor.start_acquisition()
    sensor.wait_for_acquisition()
    fetched = sensor.fetch_image().copy()
    sensor.stop_acquisition()
    return fetched


@pytest.mark.parametrize("image_type, profiles, shipped", [
    (SmartRay.ImageTypeProfile, 200, None),
    (SmartRay.ImageTypeZMap, 120, None),
    (SmartRay.ImageTypeProfile, 300, "profile.toml"),
    (SmartRay.ImageTypeZMap, 150, "zmap.toml"),
])
def test_same_parameter_set_gives_the_same_image_twice(sim, connected, params, image_type, profiles, shipped):
    if shipped:
        params = str(SHIPPED / shipped)
    first = acquire(connected, params, profiles, image_type)
    second = acquire(connected, params, profiles, image_type)
    assert first.dtype == np.uint16
    assert first.shape[0] == profiles and first.shape[1] > 0
    assert np.unique(first).size > 1  # a scene, not a constant
    np.testing.assert_array_equal(first, second)
    connected.disconnect()


def test_log_of_one_acquisition(sim, connected, params, capfd):
    capfd.readouterr()
    acquire(connected, params, 100, SmartRay.ImageTypeProfile)
    out = capfd.readouterr().out
    for line in ["loading calibration from the sensor", "configuring the image type to: 0",
                 "configuring the number of profiles to be acquired: 100", "send the parameter set to the sensor.",
                 "start sensor data acquisition.", "Number of profiles to capture: 100",
                 "Waiting for acquisition of 1 image(s)", "Stop acquisition"]:
        assert line + "\n" in out
    connected.disconnect()


def test_wait_counts_images_left_in_the_store(sim, connected, params, calls):
    acquire(connected, params, 50, SmartRay.ImageTypeProfile)
    connected.start_acquisition()
    connected.wait_for_acquisition(2)
    connected.stop_acquisition()
    assert calls("SR_API_StartAcquisition")
    connected.disconnect()


def test_filters_are_process_wide_and_reach_the_vendor_filters(sim, make_sensor, params, calls):
    setter = make_sensor()
    acquiring = make_sensor()
    setter.set_median_filter_kernel_size(3, 5)
    setter.set_smoothing_filter_level(SmartRay.SmoothingLevelStrong)
    acquiring.connect()
    sim.clear_journal()
    acquire(acquiring, params, 30, SmartRay.ImageTypeProfile)
    assert calls("SR_API_MedianFilter")[0].startswith("SR_API_MedianFilter(3, 5, ")
    assert calls("SR_API_SmoothImage")[0].endswith(", 3) = 0")
    acquiring.disconnect()
    del setter, acquiring
    gc.collect()
