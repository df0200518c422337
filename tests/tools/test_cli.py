"""The corvane command end to end against the virtual sensor, in a subprocess
each (a fresh process, as a user runs it)."""
from pathlib import Path

import numpy as np
import pytest
from PIL import Image
from plyfile import PlyData

from corvane_tools.pointcloud import read_point_cloud_file


@pytest.fixture
def corvane(python):
    return lambda *args, cwd: python(["-m", "corvane_tools.cli", *args], cwd)


def _grey_and_colour_pixels(picture):
    """Pixels of the invalid points' grey, and of the colour scale's ends."""
    pixels = np.asarray(picture.convert("RGB")).reshape(-1, 3).astype(int)
    grey = np.all(pixels == 128, axis=1) | np.all(pixels == 127, axis=1)
    purple = np.all(np.abs(pixels - (68, 1, 84)) <= 3, axis=1)  # viridis' low end
    return int(grey.sum()), int(purple.sum())


@pytest.mark.parametrize("kind", ["zmap", "profile"])
def test_acquire_saves_arrays_pictures_and_prints_a_summary(corvane, tmp_path, kind):
    result = corvane("acquire", "--type", kind, "--profiles", 120, "--images", 2,
                     "--out", "run", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    out = tmp_path / "run"
    assert sorted(p.name for p in out.iterdir()) == [
        f"{kind}_001.npy", f"{kind}_001.png", f"{kind}_002.npy", f"{kind}_002.png"]
    for number in (1, 2):
        image = np.load(out / f"{kind}_{number:03d}.npy")
        assert image.dtype == np.uint16 and image.shape[0] == 120
        with Image.open(out / f"{kind}_{number:03d}.png") as picture:
            assert picture.format == "PNG"
            # In mm at true aspect ratio: 102.4 mm across, 12 mm along.
            assert picture.width > 3 * picture.height
            grey, purple = _grey_and_colour_pixels(picture)
            assert grey > 0 and purple > 0
    # Summary: a header and one row per image with size, range, invalid count.
    lines = result.stdout.splitlines()
    assert lines[0].split()[:3] == ["image", "width", "x"]
    first = np.load(out / f"{kind}_001.npy")
    valid = first[first != 0]
    row = lines[1].split()
    assert row[:7] == ["1", str(first.shape[1]), "x", "120", str(valid.min()),
                       str(valid.max()), str(first.size - valid.size)]
    assert float(row[7]) > 0
    assert lines[3] == f"2 {kind} image(s) of 120 profiles saved in run"
    # The bridge's log stays out of the summary unless asked for.
    assert "using Smartray API" not in result.stdout


def test_verbose_shows_the_bridge_log_before_the_summary(corvane, tmp_path):
    result = corvane("acquire", "--profiles", 50, "--out", tmp_path, "--verbose", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    log, _, summary = result.stdout.partition("image  width x height")
    assert "using Smartray API" in log and "start sensor data acquisition." in log
    assert "teardown API" in log
    assert "zmap_001.npy" in summary


@pytest.mark.parametrize("include_invalid", [False, True])
def test_pointcloud_writes_the_text_file_and_a_ply(corvane, tmp_path, include_invalid):
    args = ["pointcloud", "--profiles", 40, "--out", "pc", "--ply"]
    result = corvane(*args, *(["--include-invalid"] if include_invalid else []), cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    text_file = tmp_path / "pc" / "point_cloud_1.txt"
    cloud = read_point_cloud_file(text_file)
    valid = cloud.valid
    assert len(cloud) > 0 and cloud.columns
    np.testing.assert_array_equal(cloud.ids, np.arange(1, len(cloud) + 1))
    assert np.all(cloud.profile < 40)
    assert valid.all() != include_invalid  # the scene has occluded points

    ply = PlyData.read(str(tmp_path / "pc" / "point_cloud.ply"))
    vertex = ply["vertex"]
    assert vertex.count == valid.sum()
    xyz = np.stack([vertex["x"], vertex["y"], vertex["z"]], axis=1)
    np.testing.assert_array_equal(xyz, cloud.coordinates[valid].astype(np.float32))
    for name in cloud.columns:
        np.testing.assert_array_equal(vertex[name], np.asarray(getattr(cloud, name))[valid])
    assert f"{len(cloud)} in the text file, {valid.sum()} measured" in result.stdout


def test_info_names_the_libraries_and_the_virtual_sensor(corvane, tmp_path):
    result = corvane("info", "--address", "10.1.2.3", cwd=tmp_path)

    assert result.returncode == 0, result.stderr
    rows = dict(line.split(None, 1) if not line.startswith("loaded") else
                (" ".join(line.split()[:2]), line.split(None, 2)[2])
                for line in result.stdout.splitlines())
    assert "virtual sensor" in rows["SR_API"]
    for name in ("loaded SR_API", "loaded Veltrane_x64"):
        assert Path(rows[name]).is_file()
    assert rows["sensor"].strip() == "10.1.2.3:40"
    assert rows["model"] == "CORVANE-VS2048 (part number VS-2048-1088)"


def test_python_m_corvane_tools_is_the_command(python, tmp_path):
    result = python(["-m", "corvane_tools", "--version"], tmp_path)
    assert result.returncode == 0 and result.stdout.startswith("corvane ")


@pytest.mark.parametrize("args, message", [
    (["acquire", "--params", "missing.toml"], "parameter-set file 'missing.toml' not found"),
    (["acquire", "--params", "broken.toml"],
     "loading the parameter set 'broken.toml' failed: status -6: "),
    (["acquire", "--params", "slow.toml", "--profiles", 2000, "--timeout", 100],
     "waiting 0.1 s for an image failed: "),
    (["pointcloud", "--params", "slow.toml", "--profiles", 2000, "--timeout", 100],
     "FATAL: ERROR: Acquisition timeout occured!"),
    (["acquire", "--out", "a_file"], "cannot create the output folder 'a_file'"),
    (["pointcloud", "--base-name", "sub/name"], "must be a plain file name"),
], ids=["missing-params", "broken-params", "image-timeout", "cloud-timeout", "out-is-file",
        "base-name"])
def test_failures_give_one_line_and_status_1(corvane, tmp_path, args, message):
    (tmp_path / "broken.toml").write_text("[scene]\nshape = 12\n")
    (tmp_path / "slow.toml").write_text("[acquisition]\nprofile_rate = 1000\n")
    (tmp_path / "a_file").write_text("")

    result = corvane(*args, cwd=tmp_path)

    assert result.returncode == 1
    assert result.stderr.count("\n") == 1, result.stderr
    assert result.stderr.startswith("corvane: error: ") and message in result.stderr
    assert "Traceback" not in result.stderr


def test_acquire_refuses_bad_profiles_before_connecting(corvane, tmp_path):
    for bad in ("0", str(2**31), "ten"):
        result = corvane("acquire", "--profiles", bad, "--verbose", cwd=tmp_path)
        assert result.returncode == 2 and "--profiles" in result.stderr
        assert "Smartray" not in result.stdout  # nothing was loaded or connected


def test_a_closed_pipe_ends_the_command_quietly(child_environment, tmp_path):
    import subprocess
    import sys
    # Standard output is a pipe whose reader is gone before the summary comes.
    child = subprocess.Popen([sys.executable, "-m", "corvane_tools.cli", "info"], cwd=tmp_path,
                             env=child_environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    child.stdout.close()
    _, errors = child.communicate(timeout=120)
    assert child.returncode == 141
    assert errors == b""


def test_broken_parameter_set_message_names_file_and_line(corvane, tmp_path):
    (tmp_path / "broken.toml").write_text("[scene]\nshape = 12\n")
    result = corvane("acquire", "--params", "broken.toml", cwd=tmp_path)
    assert "broken.toml:2" in result.stderr and "shape" in result.stderr


def test_debug_adds_the_traceback(corvane, tmp_path):
    result = corvane("--debug", "acquire", "--params", "missing.toml", cwd=tmp_path)
    assert result.returncode == 1
    assert "Traceback (most recent call last)" in result.stderr
    assert result.stderr.rstrip().splitlines()[-1].startswith("corvane: error: ")


@pytest.mark.parametrize("args", [
    ["acquire", "--images", "0"], ["acquire", "--type", "live"], ["acquire", "--port", "70000"],
    ["info", "--address", "10.1.2"], [],
])
def test_bad_command_lines_exit_with_2(corvane, tmp_path, args):
    result = corvane(*args, cwd=tmp_path)
    assert result.returncode == 2 and "usage: corvane" in result.stderr
