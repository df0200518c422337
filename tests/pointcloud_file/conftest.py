"""Fixtures: the bridge library through ctypes (only the exports these tests
call) and one connected sensor of the virtual sensor that corvane_sim drives."""

import ctypes
import itertools
import pathlib

import pytest

c_ptr = ctypes.c_void_p
c_i32 = ctypes.c_int32

PROTOTYPES = {
    "veltrane_take_last_error": (c_i32, [ctypes.c_char_p, c_i32]),
    "sensor_manager_create": (c_ptr, []),
    "free_sensor_manager": (None, [c_ptr]),
    "sensor_create": (c_ptr, [c_ptr, ctypes.c_char_p, c_i32, ctypes.c_char_p, ctypes.c_uint16]),
    "sensor_try_connect": (c_i32, [c_ptr, c_i32]),
    "sensor_configure_3d_image_acquisition": (c_i32, [c_ptr, c_i32, c_i32]),
    "sensor_prepare_point_clouds_acquisition": (
        c_i32, [c_ptr, ctypes.c_char_p, ctypes.c_float, ctypes.c_bool, ctypes.c_bool, c_i32, c_i32]),
    "sensor_save_last_point_clound_acquisition": (c_i32, [c_ptr]),
}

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
    buffer = ctypes.create_string_buffer(4096)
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
    lib = ctypes.CDLL(str(_bridge_path(sim)))
    for name, (restype, argtypes) in PROTOTYPES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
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
