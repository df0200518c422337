"""End to end: the virtual sensor delivers unthrottled 2048-wide profile
images of 1,000 profiles; the bridge stores them and the caller fetches
each newest complete image into a numpy buffer and clears the store.

Prints profiles per second delivered and fetched, and the memcpy bandwidth
of this machine measured in the same run (numpy copy of an image).

    PYTHONPATH=<build>/python python3 bench/bench_end_to_end.py [seconds]
"""

import ctypes
import os
import pathlib
import sys
import tempfile
import time

import numpy as np
import corvane_sim

WIDTH, PROFILES = 2048, 1000
PARAMETERS = f"""
[acquisition]
type = 0
profiles = {PROFILES}
profile_rate = 0
profile_image_type = 1

[roi]
origin_x = 0
width = {WIDTH}
"""

c_i32 = ctypes.c_int32
p_u16 = ctypes.POINTER(ctypes.c_uint16)


def load_bridge():
    """The bridge beside corvane_sim's SR_API, its exports declared from
    corvane's interface table (without the failure check: read at the end)."""
    import corvane

    libs = pathlib.Path(corvane_sim.lib._name).resolve().parent
    lib = ctypes.CDLL(str(next(p for p in libs.iterdir() if p.name.startswith(("libVeltrane", "Veltrane")))))
    for name in ("sensor_manager_create", "free_sensor_manager", "sensor_create", "sensor_try_connect",
                 "sensor_load_parameters_from_file", "sensor_configure_3d_image_acquisition",
                 "sensor_apply_parameter_set", "sensor_start_acquisition", "sensor_stop_acquisition",
                 "sensor_get_last_image_data", "sensor_clear_image_data", "get_full_image_size",
                 "fill_profile_raw_data", "veltrane_take_last_error"):
        setattr(lib, name, corvane._export(name, lib, check=False))
    return lib


def memcpy_bandwidth(seconds=1.0):
    source = np.ones(WIDTH * PROFILES, np.uint16)
    target = np.empty_like(source)
    copies, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        np.copyto(target, source)
        copies += 1
    return copies * source.nbytes / (time.perf_counter() - start)


def run(lib, seconds):
    manager = lib.sensor_manager_create()
    sensor = lib.sensor_create(manager, b"bench", 0, b"10.77.0.1", 40)
    with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as params:
        params.write(PARAMETERS)
    try:
        assert lib.sensor_try_connect(sensor, 60) == 0
        lib.sensor_load_parameters_from_file(sensor, params.name.encode())
        lib.sensor_configure_3d_image_acquisition(sensor, PROFILES, 0)
        lib.sensor_apply_parameter_set(sensor)
        buffer = np.empty(WIDTH * PROFILES, np.uint16)
        pointer = buffer.ctypes.data_as(p_u16)
        width, height = c_i32(), c_i32()
        lib.sensor_start_acquisition(sensor)
        delivered_before = corvane_sim.stats("10.77.0.1")["profiles_delivered"]
        fetched, start = 0, time.perf_counter()
        while time.perf_counter() - start < seconds:
            image = lib.sensor_get_last_image_data(sensor)
            if not image:
                continue
            lib.get_full_image_size(image, ctypes.byref(width), ctypes.byref(height))
            count = width.value * height.value
            assert lib.fill_profile_raw_data(image, pointer, count) == count
            fetched += height.value
            lib.sensor_clear_image_data(sensor)
        elapsed = time.perf_counter() - start
        delivered = corvane_sim.stats("10.77.0.1")["profiles_delivered"] - delivered_before
        lib.sensor_stop_acquisition(sensor)
        error = ctypes.create_string_buffer(512)
        assert lib.veltrane_take_last_error(error, 512) == 0, error.value
        return delivered / elapsed, fetched / elapsed
    finally:
        lib.free_sensor_manager(manager)
        os.unlink(params.name)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    lib = load_bridge()
    # The bridge logs every image on standard output: keep it off the report.
    saved = os.dup(1)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 1)
        try:
            delivered, fetched = run(lib, seconds)
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
    bandwidth = memcpy_bandwidth()
    print(f"profiles delivered and stored: {delivered:,.0f} /s")
    print(f"profiles fetched (newest image, fill, clear): {fetched:,.0f} /s")
    print(f"bytes fetched: {fetched * WIDTH * 2 / 1e9:.2f} GB/s; memcpy (numpy copy of one image): {bandwidth / 1e9:.2f} GB/s")
    print(f"goal 300,000 profiles/s fetched: {'met' if fetched >= 300_000 else 'NOT met'}")


if __name__ == "__main__":
    main()
