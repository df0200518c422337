"""What veltrane_sensor_last_point_cloud_save_errno tells after a save: 0
for a whole file, else the errno of the save's first failed file step; the
next save replaces it."""

import errno

import numpy as np
import pytest

CLOUD = {"coordinates": np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], np.float32)}


def save_errno(sensor):
    return sensor.lib.veltrane_sensor_last_point_cloud_save_errno(sensor.handle)


@pytest.mark.parametrize("where, expected", [
    ("missing/cloud", errno.ENOENT),   # neither the header nor the points can be opened
    ("folder", errno.EISDIR),          # a folder where the file goes
])
def test_a_save_that_cannot_write_tells_why_and_the_next_good_save_clears_it(
        sensor, tmp_path, capfd, where, expected):
    assert save_errno(sensor) == 0  # before any save
    (tmp_path / "folder_0.txt").mkdir()  # saved without an acquisition: index 0
    sensor.base = tmp_path / where
    sensor.prepare(include_invalid_points=True)
    sensor.deliver(CLOUD)
    capfd.readouterr()
    sensor.save()  # returns 0 all the same, as the bridge's save always did
    assert "--- Saving Point Cloud data to file... Failed!" in capfd.readouterr().out
    assert save_errno(sensor) == expected
    assert sensor.lib.veltrane_take_last_error(None, 0) == 0  # no failure report for it

    sensor.base = tmp_path / "good"
    sensor.prepare(include_invalid_points=True)
    sensor.deliver(CLOUD)
    sensor.save()
    assert save_errno(sensor) == 0
    assert (tmp_path / "good_0.txt").read_text().count("\n") == 4 + 2


def test_a_save_without_point_clouds_whose_header_cannot_be_written_tells_too(sensor, tmp_path):
    sensor.base = tmp_path / "missing" / "cloud"
    sensor.prepare(include_invalid_points=True)
    sensor.save()
    assert save_errno(sensor) == errno.ENOENT
