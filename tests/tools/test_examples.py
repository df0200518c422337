"""The example scripts run against the virtual sensor and make their files."""
from pathlib import Path

import numpy as np
import pytest
from plyfile import PlyData

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture
def run_example(python):
    return lambda name, *args, cwd: python([EXAMPLES / name, *args], cwd)


def test_height_map_picture(run_example, tmp_path):
    result = run_example("height_map_picture.py", "--profiles", "60", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert np.load(tmp_path / "zmap.npy").shape[0] == 60
    assert (tmp_path / "zmap.png").stat().st_size > 0
    assert "saved zmap.npy and zmap.png" in result.stdout


def test_point_cloud(run_example, tmp_path):
    result = run_example("point_cloud.py", "--profiles", "20", "--out", "pc", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    vertex = PlyData.read(str(tmp_path / "pc" / "part.ply"))["vertex"]
    assert vertex.count > 0 and np.all(vertex["x"] > -999990.0)
    assert (tmp_path / "pc" / "part_1.txt").is_file()


def test_two_sensors(run_example, tmp_path):
    result = run_example("two_sensors.py", "--profiles", "40", "--count", "2", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if line.startswith("image of ")]
    assert len(lines) == 4 and all("x 40," in line for line in lines)
    assert [line.split(",")[1] for line in lines] == [" sequence 1", " sequence 2"] * 2


def test_getting_started_and_streaming(run_example, tmp_path):
    result = run_example("getting_started.py", "--profiles", "100", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "image 1: zmap, 100 profiles x 2048 values" in result.stdout
    assert "0.05 mm per column" in result.stdout
    result = run_example("streaming.py", "--count", "5", "--profiles", "50", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert [line.split()[1] for line in result.stdout.splitlines()
            if line.startswith("image ")] == ["1:", "2:", "3:", "4:", "5:"]


def test_millimetres_and_point_clouds(run_example, tmp_path):
    result = run_example("millimetres_and_point_clouds.py", "--profiles", "100", "--out", "out",
                         cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "match within 0.000" in result.stdout  # the file keeps three decimals
    assert PlyData.read(str(tmp_path / "out" / "image.ply"))["vertex"].count > 0


def test_record_and_replay(run_example, tmp_path):
    result = run_example("record_and_replay.py", "--count", "4", "--profiles", "30", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "images     4 zmap images of 30 profiles x 2048 values" in result.stdout
    assert "replayed 4 images: the same as recorded" in result.stdout
    assert len(np.load(tmp_path / "recording" / "heights.npy")) == 4
    again = run_example("record_and_replay.py", cwd=tmp_path)  # the folder is taken now
    assert again.returncode == 1 and again.stderr == "recording exists: record into a new folder\n"


# The Sensor examples report SR_API's refusal; the SmartRay ones its fatal report.
@pytest.mark.parametrize("name, begins", [
    ("height_map_picture.py", "acquisition failed: loading the parameter set 'bad.toml' failed: "
                              "status -6: "),
    ("two_sensors.py", "acquisition failed: loading the parameter set 'bad.toml' failed: status -6: "),
    ("point_cloud.py", "acquisition failed: FATAL: "),
])
def test_failure_is_one_line_and_status_1(run_example, tmp_path, name, begins):
    (tmp_path / "bad.toml").write_text("unknown_key = 1\n")
    result = run_example(name, "--params", "bad.toml", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.startswith(begins), result.stderr


def test_shipped_parameter_set_is_the_example_of_the_repository():
    from corvane_tools import example_parameter_set
    assert example_parameter_set().read_text() == (EXAMPLES / "params" / "zmap.toml").read_text()
