"""Image on its own: millimetres from its resolution and origin, what an
unknown sensor model gives, and its PLY file as plyfile and trimesh read it."""
import math

import numpy as np
import pytest
from plyfile import PlyData

from corvane_tools.image import SENSOR_MODELS, Image, Origin, Resolution

VS = SENSOR_MODELS["CORVANE-VS2048"]


def profile_image(model=VS):
    heights = np.array([[0, 16, 32], [48, 0, 64]], np.uint16)
    resolution = Resolution(0.05, 0.2, 0.05 / 16) if model else Resolution(math.nan, 0.2, math.nan)
    return Image(kind="profile", heights=heights, resolution=resolution, origin=Origin(1024, 40),
                 model=model, intensity=np.full(heights.shape, 500, np.uint16))


def test_profile_values_are_rows_above_the_region_bottom_in_sixteenths():
    x, y, z = profile_image().to_mm()
    # Column 1024 is the imager's centre column: its centre is half a pitch right of 0.
    np.testing.assert_allclose(x[0, 1:], [0.075, 0.125])
    np.testing.assert_allclose(y[1, [0, 2]], [0.2, 0.2])
    np.testing.assert_allclose(z[0, 1:], [40 * 0.05 + 0.05, 40 * 0.05 + 0.1])
    assert np.isnan(x[0, 0]) and np.isnan(y[1, 1]) and np.isnan(z[1, 1])


def test_an_unknown_model_leaves_the_profile_scale_unknown():
    image = profile_image(model=None)
    assert math.isnan(image.resolution.x_mm) and math.isnan(image.resolution.z_mm)
    with pytest.raises(ValueError, match="SENSOR_MODELS"):
        image.to_mm()
    assert image.valid.sum() == 4  # the values themselves stay usable


def test_save_ply_writes_the_measured_points_with_float_properties(tmp_path):
    trimesh = pytest.importorskip("trimesh")
    image = profile_image()
    path = tmp_path / "image.ply"
    assert image.save_ply(path) == 4
    vertex = PlyData.read(str(path))["vertex"]
    names = [p.name for p in vertex.properties]
    assert names == ["x", "y", "z", "profile", "column", "intensity"]
    assert all(p.val_dtype in ("f4", "float32", "float") for p in vertex.properties)
    np.testing.assert_array_equal(vertex["column"], [1, 2, 0, 2])
    np.testing.assert_array_equal(vertex["intensity"], [500] * 4)
    cloud = trimesh.load(str(path))
    np.testing.assert_allclose(cloud.vertices, image.to_points(), atol=1e-6)
    attributes = cloud.metadata["_ply_raw"]["vertex"]["data"]
    assert attributes["intensity"].dtype == np.float32


def test_bad_planes_are_refused():
    with pytest.raises(ValueError, match="uint16"):
        Image(kind="zmap", heights=np.zeros((2, 2), np.float32))
    with pytest.raises(ValueError, match="shape"):
        Image(kind="zmap", heights=np.zeros((2, 2), np.uint16), intensity=np.zeros((3, 2)))
    with pytest.raises(ValueError, match="kind"):
        Image(kind="live", heights=np.zeros((2, 2), np.uint16))
