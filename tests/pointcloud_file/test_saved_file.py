"""Point clouds delivered through the virtual sensor and saved through the
bridge's export: the file must be byte for byte what an independent
formatter (Python's own float formatting) writes for the same values."""

import math

import numpy as np
import pytest

INVALID_X = -999990.0
COLUMNS = (("profile_index", 12), ("column_index", 10), ("intensity", 10),
           ("laser_line_thickness", 10))


def fixed3(value):
    value = float(value)
    if math.isnan(value):
        # glibc's printf keeps the sign of a NaN; Python's formatting drops it.
        return "-nan" if math.copysign(1.0, value) < 0 else "nan"
    return "%.3f" % value


def expected_file(clouds, include_invalid_points, transport_resolution):
    lines = ["", "NOTE: transportRes = %g" % float(np.float32(transport_resolution)), ""]
    lines.append("id".ljust(10) + "".join(name.ljust(width) for name, width in (
        ("p.x", 12), ("p.y", 12), ("p.z", 12), ("Profile", 12), ("Column", 10),
        ("Intens.", 10), ("LLT", 10))))
    point_id = 0
    for cloud in clouds:
        for i, (x, y, z) in enumerate(cloud["coordinates"]):
            if not (x > INVALID_X or math.isnan(x) or include_invalid_points):
                continue
            point_id += 1
            line = str(point_id).ljust(10) + "".join(fixed3(v).ljust(12) for v in (x, y, z))
            for name, width in COLUMNS:
                if cloud.get(name) is not None:
                    line += str(int(cloud[name][i])).ljust(width)
            lines.append(line)
    return "\n".join(lines) + "\n"


SPECIAL_X = np.array([-1000000.0, INVALID_X, -999989.9, np.nan, -np.nan, np.inf, -np.inf,
                      3.4e38, -0.0, 0.0625, -0.0001, 1.5], dtype=np.float32)


def make_cloud(n, seed, columns=tuple(name for name, _ in COLUMNS)):
    rng = np.random.default_rng(seed)
    coordinates = rng.uniform(-500.0, 500.0, (n, 3)).astype(np.float32)
    # Sprinkle the values the writer must get exactly right over all axes.
    picks = rng.integers(0, n, len(SPECIAL_X) * 3)
    coordinates[picks[:len(SPECIAL_X)], 0] = SPECIAL_X
    coordinates[picks[len(SPECIAL_X):2 * len(SPECIAL_X)], 1] = SPECIAL_X
    coordinates[picks[2 * len(SPECIAL_X):], 2] = SPECIAL_X
    cloud = {"coordinates": coordinates}
    if "profile_index" in columns:
        cloud["profile_index"] = (np.arange(n) // 100).astype(np.uint32)
    if "column_index" in columns:
        cloud["column_index"] = rng.integers(0, 2**32, n, dtype=np.uint32)
    if "intensity" in columns:
        cloud["intensity"] = rng.integers(0, 2**16, n, dtype=np.uint16)
    if "laser_line_thickness" in columns:
        cloud["laser_line_thickness"] = rng.integers(0, 2**16, n, dtype=np.uint16)
    return cloud


@pytest.mark.parametrize("include_invalid_points", [False, True], ids=["valid_only", "all"])
@pytest.mark.parametrize("columns", [
    ("profile_index", "column_index", "intensity", "laser_line_thickness"),
    ("profile_index", "column_index"),
    (),
    ("column_index", "laser_line_thickness"),
], ids=lambda c: "+".join(c) or "coordinates_only")
def test_saved_file_matches_independent_formatter(sensor, capfd, include_invalid_points, columns):
    clouds = [make_cloud(3000, seed=1, columns=columns), make_cloud(5, seed=2, columns=columns),
              make_cloud(2000, seed=3, columns=columns)]
    sensor.prepare(include_invalid_points, transport_resolution=0.025)
    for cloud in clouds:
        sensor.deliver(cloud)
    capfd.readouterr()

    sensor.save()

    path = sensor.base.parent / (sensor.base.name + "_0.txt")
    assert path.read_bytes().decode() == expected_file(clouds, include_invalid_points, 0.025)
    log = capfd.readouterr().out
    assert log.count("--- Saving Point Cloud data to file... Done!\n") == len(clouds)
    assert log.count("--- Point Cloud deleted. \n") == len(clouds)


def test_each_save_replaces_the_file(sensor):
    sensor.prepare(False)
    sensor.deliver(make_cloud(50, seed=4))
    sensor.save()
    second = make_cloud(7, seed=5)
    sensor.deliver(second)

    sensor.save()

    path = sensor.base.parent / (sensor.base.name + "_0.txt")
    assert path.read_text() == expected_file([second], False, 0.1)


def test_save_into_missing_directory_reports_failure(sensor, capfd):
    sensor.base = sensor.base.parent / "no_such_dir" / "cloud"
    sensor.prepare(True)
    sensor.deliver(make_cloud(10, seed=6))
    capfd.readouterr()

    sensor.save()

    assert not sensor.base.parent.exists()
    log = capfd.readouterr().out
    assert "--- Saving Point Cloud data to file... Failed!\n" in log
    assert "--- Point Cloud deleted. \n" in log
