"""The example script that walks the road of one image."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "examples" / "road_of_one_image.py"


@pytest.mark.parametrize("args, kind", [(["--profiles", "200"], "profile"), (["--zmap", "--profiles", "100"], "ZMap")])
def test_road_of_one_image_reports_what_it_fetched(tmp_path, args, kind):
    saved = tmp_path / "image.npy"
    result = subprocess.run([sys.executable, str(SCRIPT), *args, "--save", str(saved)],
                            capture_output=True, text=True, env=dict(os.environ), timeout=120)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert f"image type: {kind}\n" in out
    assert "dtype: uint16\n" in out
    image = np.load(saved)
    assert f"shape: {image.shape[0]} profiles x {image.shape[1]} values\n" in out
    assert image.shape[0] == int(args[-1])
    invalid = int((image == 0).sum())
    assert f"invalid points: {invalid} of {image.size} " in out
    valid = image[image != 0]
    assert f"value range: {valid.min()} .. {valid.max()} (valid points)\n" in out
    assert out.count("teardown API\n") == 1


def test_road_of_one_image_reports_a_failed_connection():
    # An address that is no dotted IPv4 address is refused by the sensor.
    result = subprocess.run([sys.executable, str(SCRIPT), "--address", "not-an-address"],
                            capture_output=True, text=True, env=dict(os.environ), timeout=120)
    assert result.returncode == 1
    assert result.stderr.startswith("acquisition failed: SmartRay Exception: ")
