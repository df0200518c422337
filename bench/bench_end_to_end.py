"""End to end: the virtual sensor delivers unthrottled 2048-wide profile
images; the bridge stores them and the caller fetches each newest complete
image into a numpy buffer and clears the store. Rates are of the steady
acquisition: each size's window begins once three images were fetched, and
the time to the first image and to the end of that warm-up are shown beside
them (the virtual sensor renders its scene for the image size first, and the
first records and packet blocks fault their pages in).

A sweep, side by side in one run: one packet per image at 100, 1,000,
10,000 and 100,000 profiles per image, and images of 1,000 profiles sent one
profile per packet. Each size runs in a child process of its own, so that
its peak resident memory is its own (its growth over the set-up: the
virtual sensor's three packet buffers, the records, the spare blocks). Then
the memcpy bandwidth of this machine in the same run (numpy copy of a
1,000-profile image, which stays in the cache, and of a 100,000-profile one,
which does not).

    PYTHONPATH=<build>/python python3 bench/bench_end_to_end.py [seconds per size]
        [--against <other build>/python]     each size also with another build, in turn
    ... bench_end_to_end.py --one PROFILES PACKET SECONDS   (one size; prints JSON)
"""

import ctypes
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

# numpy's OpenBLAS threads spin for a while after start-up (11.9 % of this
# benchmark's samples in perf at 100,000 profiles): none is needed here.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import corvane_sim  # noqa: E402

WIDTH = 2048
# (profiles per image, profiles per packet; 0: one packet per image)
SWEEP = ((100, 0), (1_000, 0), (10_000, 0), (100_000, 0), (1_000, 1))
# Images fetched before the timed window (the first one or two can be cut
# short by the clear that follows a fetch).
WARM_UP_IMAGES = 3

c_i32 = ctypes.c_int32
p_u16 = ctypes.POINTER(ctypes.c_uint16)


def parameters(profiles, packet):
    return f"""
[acquisition]
type = 0
profiles = {profiles}
packet_size = {packet}
profile_rate = 0
profile_image_type = 1

[roi]
origin_x = 0
width = {WIDTH}
"""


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


def memcpy_bandwidth(profiles, seconds=1.0):
    source = np.ones(WIDTH * profiles, np.uint16)
    target = np.empty_like(source)
    target.fill(0)
    copies, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        np.copyto(target, source)
        copies += 1
    return copies * source.nbytes / (time.perf_counter() - start)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def run(lib, profiles, packet, seconds):
    manager = lib.sensor_manager_create()
    sensor = lib.sensor_create(manager, b"bench", 0, b"10.77.0.1", 40)
    with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as params:
        params.write(parameters(profiles, packet))
    try:
        assert lib.sensor_try_connect(sensor, 60) == 0
        lib.sensor_load_parameters_from_file(sensor, params.name.encode())
        lib.sensor_configure_3d_image_acquisition(sensor, profiles, 0)
        lib.sensor_apply_parameter_set(sensor)
        buffer = np.empty(WIDTH * profiles, np.uint16)
        buffer.fill(0)  # its pages in before the baseline
        pointer = buffer.ctypes.data_as(p_u16)
        width, height = c_i32(), c_i32()
        baseline = resident_bytes()

        def fetch_newest():
            image = lib.sensor_get_last_image_data(sensor)
            if not image:
                return 0
            lib.get_full_image_size(image, ctypes.byref(width), ctypes.byref(height))
            count = width.value * height.value
            assert lib.fill_profile_raw_data(image, pointer, count) == count
            lib.sensor_clear_image_data(sensor)
            return height.value

        # The start-up is timed on its own: the virtual sensor renders its
        # scene for the image size, and the first records and packet blocks
        # fault their pages in. The window begins after WARM_UP_IMAGES.
        begun = time.perf_counter()
        lib.sensor_start_acquisition(sensor)
        warm_up_profiles, first_image_at = 0, None
        while warm_up_profiles < WARM_UP_IMAGES * profiles:
            got = fetch_newest()
            if got and first_image_at is None:
                first_image_at = time.perf_counter() - begun
            warm_up_profiles += got
        warm_up = time.perf_counter() - begun
        delivered_before = corvane_sim.stats("10.77.0.1")["profiles_delivered"]
        fetched, start = 0, time.perf_counter()
        while time.perf_counter() - start < seconds:
            fetched += fetch_newest()
        elapsed = time.perf_counter() - start
        delivered = corvane_sim.stats("10.77.0.1")["profiles_delivered"] - delivered_before
        lib.sensor_stop_acquisition(sensor)
        error = ctypes.create_string_buffer(512)
        assert lib.veltrane_take_last_error(error, 512) == 0, error.value
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        return {"delivered": delivered / elapsed, "fetched": fetched / elapsed,
                "peak_growth": peak - baseline, "first_image_s": first_image_at,
                "warm_up_s": warm_up}
    finally:
        lib.free_sensor_manager(manager)
        os.unlink(params.name)


def one(profiles, packet, seconds):
    lib = load_bridge()
    # The bridge logs every image on standard output: keep it off the report.
    saved = os.dup(1)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 1)
        try:
            result = run(lib, profiles, packet, seconds)
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
    print(json.dumps(result))


def sweep(python_path, seconds):
    env = dict(os.environ, PYTHONPATH=python_path) if python_path else None
    results = {}
    for profiles, packet in SWEEP:
        child = subprocess.run([sys.executable, __file__, "--one", str(profiles), str(packet), str(seconds)],
                               capture_output=True, text=True, check=True, env=env)
        results[profiles, packet] = json.loads(child.stdout.strip().splitlines()[-1])
    return results


def report(title, results):
    at_1000 = results[1_000, 0]["fetched"]
    print(title)
    print(f"{'profiles/image':>14} {'per packet':>10} {'delivered/s':>12} {'fetched/s':>12} "
          f"{'x 1,000':>8} {'GB/s':>6} {'peak resident growth':>21} {'first image':>11} {'warm-up':>8}")
    for (profiles, packet), r in results.items():
        image = profiles * WIDTH * 2
        print(f"{profiles:>14,} {packet or profiles:>10,} {r['delivered']:>12,.0f} {r['fetched']:>12,.0f} "
              f"{r['fetched'] / at_1000:>8.2f} {r['fetched'] * WIDTH * 2 / 1e9:>6.2f} "
              f"{r['peak_growth'] / 1e6:>9.0f} MB ({r['peak_growth'] / image:5.1f} images) "
              f"{r['first_image_s']:>10.3f}s {r['warm_up_s']:>7.2f}s")
    sizes = [r["fetched"] for (p, k), r in results.items() if k == 0]
    big = [results[p, 0]["fetched"] / at_1000 for p in (10_000, 100_000)]
    print(f"goal >= 0.8 x the figure at 1,000 at 10,000 and 100,000: {'met' if min(big) >= 0.8 else 'NOT met'}")
    print(f"goal >= 1 M profiles/s at every size: {'met' if min(sizes) >= 1e6 else 'NOT met'}")
    per_packet = results[1_000, 1]["fetched"]
    print(f"goal >= 0.8 M profiles/s at one profile per packet: {'met' if per_packet >= 0.8e6 else 'NOT met'}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        one(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
        return
    args = sys.argv[1:]
    against = None
    if "--against" in args:
        at = args.index("--against")
        against = args[at + 1]
        del args[at:at + 2]
    seconds = float(args[0]) if args else 3.0
    mine = sweep(None, seconds)
    other = sweep(against, seconds) if against else None
    report(f"this build ({os.environ.get('PYTHONPATH', '')})", mine)
    if other:
        report(f"against {against}", other)
    print(f"memcpy (numpy copy): 1,000 profiles {memcpy_bandwidth(1_000) / 1e9:.2f} GB/s, "
          f"100,000 profiles {memcpy_bandwidth(100_000) / 1e9:.2f} GB/s")


if __name__ == "__main__":
    main()
