"""Fixtures: the bridge library through ctypes (the exports these tests
call, declared from the binding's table) and one connected sensor of the
virtual sensor that corvane_sim drives."""

import ctypes
import itertools
import pathlib

import pytest

_addresses = itertools.count(1)


def _bridge_path(sim):
    """The bridge beside the SR_API library that corvane_sim controls."""
    candidates = [pathlib.Path(sim.lib._name).resolve().parent,
                  pathlib.Path(sim.__file__).resolve().parent.parent / "corvane.libs"]
    for libs in candidates:
        for name in ("libVeltrane_x64.so", "Veltrane_x64.dll", "libVeltrane_x64.dylib",
                     "libVeltrane.so", "Veltrane.dll"):
            if (libs / name).exists():
                return libs / name
    raise FileNotFoundError(f"no bridge library in {[str(c) for c in candidates]}")


def last_error(lib):
    import corvane

    buffer = ctypes.create_string_buffer(corvane._FAILURE_TEXT_SIZE)
    kind = lib.veltrane_take_last_error(buffer, len(buffer))
    return kind, buffer.value.decode(errors="replace")


@pytest.fixture(scope="session")
def sim():
    corvane_sim = pytest.importorskip("corvane_sim")
    if not hasattr(corvane_sim, "deliver_point_cloud"):
        pytest.skip("corvane_sim has no deliver_point_cloud")
    return corvane_sim


@pytest.fixture(scope="session")
def lib(sim):
    corvane = pytest.importorskip("corvane")
    lib = ctypes.CDLL(str(_bridge_path(sim)))
    # Declared from the binding's table, without its failure check: the tests
    # read the failure slot themselves.
    for name in ("veltrane_take_last_error", "sensor_manager_create", "free_sensor_manager",
                 "sensor_create", "sensor_try_connect", "sensor_configure_3d_image_acquisition",
                 "sensor_prepare_point_clouds_acquisition",
                 "sensor_save_last_point_clound_acquisition",
                 "veltrane_sensor_last_point_cloud_save_errno"):
        setattr(lib, name, corvane._export(name, lib, check=False))
    return lib


class PointCloudSensor:
    """One connected sensor prepared for point clouds, saving under `base`."""

    def __init__(self, lib, sim, manager, base):
        self.lib = lib
        self.sim = sim
        n = next(_addresses)
        self.address = f"10.77.{(n >> 8) & 255}.{n & 255}"
        self.handle = lib.sensor_create(manager, b"pcfile", 0, self.address.encode(), 40)
        assert self.handle
        assert lib.sensor_try_connect(self.handle, 60) == 0
        self.base = base

    def prepare(self, include_invalid_points, transport_resolution=0.1, profiles=1000):
        # The expected profile count stays far above what the tests deliver,
        # so that no delivery is held back.
        assert self.lib.sensor_configure_3d_image_acquisition(self.handle, profiles, 0) == 0
        assert self.lib.sensor_prepare_point_clouds_acquisition(
            self.handle, str(self.base).encode(), transport_resolution, include_invalid_points,
            False, 1000, 10) == 0
        assert last_error(self.lib)[0] == 0

    def deliver(self, cloud, profiles=1):
        result = self.sim.deliver_point_cloud(
            self.address, cloud["coordinates"], profiles,
            intensity=cloud.get("intensity"),
            laser_line_thickness=cloud.get("laser_line_thickness"),
            profile_index=cloud.get("profile_index"),
            column_index=cloud.get("column_index"))
        assert result == 0

    def save(self):
        assert self.lib.sensor_save_last_point_clound_acquisition(self.handle) == 0
        assert last_error(self.lib)[0] == 0


@pytest.fixture
def sensor(lib, sim, tmp_path):
    sim.reset()
    manager = lib.sensor_manager_create()
    assert manager, last_error(lib)
    try:
        yield PointCloudSensor(lib, sim, manager, tmp_path / "cloud")
    finally:
        lib.free_sensor_manager(manager)
        sim.reset()
