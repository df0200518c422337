"""Millimetres from Image.to_mm against the virtual sensor's scene, whose
ground truth the parameter set gives (noise and occlusion off), and against
the bridge's point-cloud file for the same scene."""
import numpy as np
import pytest

import corvane
from corvane_tools import Sensor
from corvane_tools.pointcloud import POINT_CLOUD, acquire_point_cloud, read_point_cloud_file
from sensor_support import GUARD_S

BELT, PART_HEIGHT, PART_WIDTH, PART_LENGTH, GAP = 5.0, 12.0, 60.0, 30.0, 10.0
PROFILES = 400  # one period: (30 + 10) mm / 0.1 mm
SCENE = f"""
[acquisition]
profile_rate = 0
transport_resolution = 0.1
[geometry]
zmap_vertical_resolution = 0.01
[scene]
shape = "steps"
part_length_mm = {PART_LENGTH}
part_width_mm = {PART_WIDTH}
part_height_mm = {PART_HEIGHT}
gap_mm = {GAP}
belt_height_mm = {BELT}
noise_mm = 0
occlusion = false
"""
# A region that is not the whole imager, so that its origin counts.
REGION = "[roi]\norigin_x = 100\nwidth = 1600\norigin_y = 40\nheight = 600\n"


@pytest.mark.parametrize("kind", ["zmap", "profile"])
def test_the_scene_measures_as_built(address, params, kind):
    with Sensor(address, params=params(SCENE + REGION), image_type=kind, profiles=PROFILES) as cam:
        image = cam.grab(timeout=GUARD_S)
    x_step, y_step, z_step = image.resolution
    assert image.origin == (100, 40)
    x, y, z = image.to_mm()
    valid = image.valid
    assert np.array_equal(np.isnan(z), ~valid) and np.array_equal(np.isnan(x), ~valid)

    belt = valid & (y < GAP / 2 - 0.5)
    assert belt.sum() > 1000
    np.testing.assert_allclose(z[belt], BELT, atol=z_step)
    top = valid & (y > GAP / 2 + 2 / 3 * PART_LENGTH + 0.5) & (y < GAP / 2 + PART_LENGTH - 0.5) \
        & (np.abs(x) < PART_WIDTH / 2 - 1)
    assert top.sum() > 1000
    np.testing.assert_allclose(z[top], BELT + PART_HEIGHT, atol=z_step)
    on_part = valid & (z > BELT + 0.2)
    width = np.nanmax(x[on_part]) - np.nanmin(x[on_part]) + x_step
    length = np.nanmax(y[on_part]) - np.nanmin(y[on_part]) + y_step
    assert abs(width - PART_WIDTH) <= x_step
    assert abs(length - PART_LENGTH) <= y_step
    # The part is centred on the imager, so its x runs from -30 to 30.
    assert abs(np.nanmin(x[on_part]) + PART_WIDTH / 2) <= x_step


def test_zmap_points_are_those_of_the_point_cloud_file(address, params, tmp_path):
    path = params(SCENE)
    sensor = corvane.SmartRay("cloud", ip_addr=address)
    sensor.connect()
    sensor.prepare_acquisition(str(path), PROFILES, POINT_CLOUD)
    text = acquire_point_cloud(sensor, tmp_path / "cloud", include_invalid_points=False,
                               transport_resolution=0.1, timeout_ms=GUARD_S * 1000)
    sensor.disconnect()
    del sensor
    cloud = read_point_cloud_file(text)

    with Sensor(address, params=path, profiles=PROFILES) as cam:
        image = cam.grab(timeout=GUARD_S)
    points = image.to_points()
    assert points.dtype == np.float32 and points.shape == (int(image.valid.sum()), 3)
    assert points.shape[0] == len(cloud)
    # The file keeps three decimals.
    np.testing.assert_allclose(points, cloud.coordinates, atol=0.0006)
    every = image.to_points(include_invalid=True)
    assert every.shape == (image.heights.size, 3) and np.isnan(every[~image.valid.ravel()]).all()
