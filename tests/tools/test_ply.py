"""PLY files, read back by the plyfile reader."""
import numpy as np
import pytest
from plyfile import PlyData

from corvane_tools.ply import write_ply


def test_points_and_properties_read_back_as_floats(tmp_path):
    rng = np.random.default_rng(3)
    xyz = rng.normal(size=(1000, 3)).astype(np.float32)
    properties = {"intensity": rng.integers(0, 4096, 1000).astype(np.uint16),
                  "profile": np.arange(1000, dtype=np.uint32),
                  "height": rng.normal(size=1000)}
    path = tmp_path / "cloud.ply"

    assert write_ply(path, xyz, properties, comment="test cloud") == 1000

    ply = PlyData.read(str(path))
    assert ply.text is False and ply.byte_order == "<"
    assert "test cloud" in ply.comments
    vertex = ply["vertex"]
    assert [p.name for p in vertex.properties] == ["x", "y", "z", "intensity", "profile",
                                                   "height"]
    np.testing.assert_array_equal(np.stack([vertex["x"], vertex["y"], vertex["z"]], axis=1), xyz)
    for name, values in properties.items():
        np.testing.assert_array_equal(vertex[name], values)
    # Open3D's tensor reader keeps float properties only; values float32
    # cannot hold exactly (the random heights) go as double.
    assert [vertex[name].dtype.str for name in properties] == ["<f4", "<f4", "<f8"]


def test_empty_cloud_and_float64_coordinates(tmp_path):
    path = tmp_path / "empty.ply"
    assert write_ply(path, np.zeros((0, 3))) == 0
    assert PlyData.read(str(path))["vertex"].count == 0

    path = tmp_path / "f64.ply"
    write_ply(path, np.array([[1.5, -2.25, 1e-3]]), {"wide": np.array([7], dtype=np.int64)})
    vertex = PlyData.read(str(path))["vertex"]
    assert vertex["x"].dtype == np.float32 and vertex["wide"].dtype == np.float32
    assert (vertex["x"][0], vertex["y"][0], vertex["wide"][0]) == (1.5, -2.25, 7)


@pytest.mark.parametrize("coordinates, properties, message", [
    (np.zeros((4, 2)), None, "shape"),
    (np.zeros(3), None, "shape"),
    (np.zeros((2, 3)), {"a": np.zeros(3)}, "shape"),
    (np.zeros((2, 3)), {"x": np.zeros(2)}, "taken"),
    (np.zeros((2, 3)), {"two words": np.zeros(2)}, "without spaces"),
    (np.zeros((2, 3)), {"label": np.array(["a", "b"])}, "PLY cannot hold"),
    (np.zeros((1, 3)), {"big": np.array([2**60 + 1])}, "no float holds exactly"),
])
def test_bad_input_is_refused_before_writing(tmp_path, coordinates, properties, message):
    path = tmp_path / "bad.ply"
    with pytest.raises(ValueError, match=message):
        write_ply(path, coordinates, properties)
    assert not path.exists()


def test_integers_beyond_float32_are_written_as_double(tmp_path):
    path = tmp_path / "wide.ply"
    write_ply(path, np.zeros((2, 3)), {"profile": np.array([2**24 + 1, 3], np.uint32)})
    vertex = PlyData.read(str(path))["vertex"]
    assert vertex["profile"].dtype.str == "<f8"
    np.testing.assert_array_equal(vertex["profile"], [2**24 + 1, 3])
