"""Reading point-cloud text files back into arrays."""
import numpy as np
import pytest

from corvane_tools.pointcloud import read_point_cloud_file

ALL = ("profile", "column", "intensity", "laser_line_thickness")


def _cloud(n, columns=ALL, seed=0):
    rng = np.random.default_rng(seed)
    # Multiples of 1/8 are exact in float32 and in 3 decimals.
    cloud = {"coordinates": rng.integers(-8000, 8000, (n, 3)) / 8.0}
    dtypes = {"profile": np.uint32, "column": np.uint32,
              "intensity": np.uint16, "laser_line_thickness": np.uint16}
    for name in columns:
        cloud[name] = rng.integers(0, 60000, n).astype(dtypes[name])
    return cloud


@pytest.mark.parametrize("columns", [
    (), ("profile", "column"), ("intensity", "laser_line_thickness"), ALL,
    ("profile",), ("intensity",), ("profile", "column", "intensity"),
    ("column", "intensity", "laser_line_thickness"),
], ids=lambda c: "+".join(c) or "none")
def test_each_column_set_is_recognised_and_read_back(tmp_path, point_cloud_text, columns):
    cloud = _cloud(50, columns)
    path = tmp_path / "pc_1.txt"
    point_cloud_text(path, [cloud])

    result = read_point_cloud_file(path)

    assert result.columns == columns
    np.testing.assert_array_equal(result.ids, np.arange(1, 51))
    np.testing.assert_array_equal(result.coordinates, cloud["coordinates"])
    for name in ALL:
        if name in columns:
            np.testing.assert_array_equal(getattr(result, name), cloud[name])
            assert getattr(result, name).dtype == cloud[name].dtype
        else:
            assert getattr(result, name) is None


def test_coordinates_that_fill_their_field_and_beyond(tmp_path, point_cloud_text):
    # -1000000.000 fills its 12 characters and runs into the next field;
    # larger values push the following fields to the right.
    coordinates = np.array([[-1000000.0, -1000000.0, -1000000.0],
                            [123456789.0, 1.5, -0.0],
                            [np.nan, np.inf, -np.inf],
                            [1.5, 2.25, 3.125]], dtype=np.float32)
    cloud = {"coordinates": coordinates, "profile": np.arange(4), "column": np.arange(4) + 7,
             "intensity": np.full(4, 65535), "laser_line_thickness": np.zeros(4, int)}
    path = tmp_path / "wide_1.txt"
    point_cloud_text(path, [cloud])
    assert "-1000000.000-1000000.000" in path.read_text()

    result = read_point_cloud_file(path)

    np.testing.assert_array_equal(result.coordinates, coordinates.astype(np.float64))
    np.testing.assert_array_equal(result.column, [7, 8, 9, 10])
    np.testing.assert_array_equal(result.intensity, [65535] * 4)
    np.testing.assert_array_equal(result.valid, [False, True, True, True])


def test_two_clouds_with_different_columns_give_masked_columns(tmp_path, point_cloud_text):
    first = _cloud(3, ALL, seed=1)
    second = _cloud(2, ("profile", "column"), seed=2)
    path = tmp_path / "mixed_1.txt"
    point_cloud_text(path, [first, second])

    result = read_point_cloud_file(path)

    np.testing.assert_array_equal(result.ids, [1, 2, 3, 4, 5])
    np.testing.assert_array_equal(result.profile, np.concatenate([first["profile"],
                                                                  second["profile"]]))
    assert isinstance(result.intensity, np.ma.MaskedArray)
    np.testing.assert_array_equal(result.intensity.mask, [False] * 3 + [True] * 2)
    np.testing.assert_array_equal(result.intensity.compressed(), first["intensity"])


def test_explicit_columns_resolve_what_widths_cannot(tmp_path, point_cloud_text):
    cloud = _cloud(4, ("column",))
    path = tmp_path / "c_1.txt"
    point_cloud_text(path, [cloud])
    # One 10-wide column is taken for the intensity unless told otherwise.
    assert read_point_cloud_file(path).columns == ("intensity",)

    result = read_point_cloud_file(path, columns=("column",))

    np.testing.assert_array_equal(result.column, cloud["column"])
    assert result.intensity is None


def test_header_only_file_and_transport_resolution(tmp_path, point_cloud_text):
    path = tmp_path / "empty_1.txt"
    point_cloud_text(path, [], transport_resolution="0.25")

    result = read_point_cloud_file(path)

    assert len(result) == 0 and result.coordinates.shape == (0, 3)
    assert result.transport_resolution == 0.25


def test_windows_line_ends(tmp_path, point_cloud_text):
    cloud = _cloud(5)
    path = tmp_path / "crlf_1.txt"
    point_cloud_text(path, [cloud])
    path.write_bytes(path.read_bytes().replace(b"\n", b"\r\n"))

    result = read_point_cloud_file(path)

    np.testing.assert_array_equal(result.coordinates, cloud["coordinates"])
    np.testing.assert_array_equal(result.laser_line_thickness, cloud["laser_line_thickness"])


def _corrupt(lines, index, text):
    lines[index] = text
    return lines


@pytest.mark.parametrize("change, message", [
    (lambda lines: lines[:2], "not a point-cloud file"),
    (lambda lines: _corrupt(lines, 1, "transportRes = 0.1"), ":2: expected"),
    (lambda lines: _corrupt(lines, 1, "NOTE: transportRes = fast"), ":2: transport resolution"),
    (lambda lines: _corrupt(lines, 3, "id x y z"), ":4: expected the column header"),
    (lambda lines: _corrupt(lines, 5, "2         1.500       abc         3.000"), ":6: "),
    (lambda lines: _corrupt(lines, 4, lines[4][:30]), ":5: not a data line"),
    (lambda lines: _corrupt(lines, 6, "3         1.500       2.000       3.000       "
                                      "0           0         70000     0         "),
     ":7: intensity must be an unsigned integer up to 65535"),
], ids=["truncated", "note", "resolution", "header", "text-in-number", "cut-line", "range"])
def test_bad_files_name_the_line(tmp_path, point_cloud_text, change, message):
    path = tmp_path / "bad_1.txt"
    point_cloud_text(path, [_cloud(4)])
    lines = path.read_text().split("\n")[:-1]
    path.write_text("\n".join(change(lines)) + "\n")

    with pytest.raises(ValueError, match=message):
        read_point_cloud_file(path)


def test_non_ascii_file_is_refused(tmp_path):
    path = tmp_path / "binary_1.txt"
    path.write_bytes(b"\x89PNG\r\n\x1a\n")
    with pytest.raises(ValueError, match="not a point-cloud file"):
        read_point_cloud_file(path)


def test_unknown_or_unordered_columns_are_refused(tmp_path, point_cloud_text):
    path = tmp_path / "pc_1.txt"
    point_cloud_text(path, [_cloud(2)])
    with pytest.raises(ValueError, match="unknown columns"):
        read_point_cloud_file(path, columns=("colour",))
    with pytest.raises(ValueError, match="file order"):
        read_point_cloud_file(path, columns=("column", "profile"))
