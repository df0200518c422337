#!/usr/bin/env python3
"""Point-cloud text file: our writer against numpy.savetxt, same lines, same run.

Generates a sensor-like cloud with all columns, has the C++ harness
(bench_point_cloud_file) save it through writePointCloudFileHeader and
appendPointCloudToFile, writes the same lines with numpy.savetxt, checks that
both files are byte for byte equal, and prints points per second and the ratio.

    python3 bench/bench_point_cloud_file.py --build build-pcfile [--points 1000000]
"""

import argparse
import ctypes
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

TARGET_RATIO = 6.0
TRANSPORT_RESOLUTION = 0.1
HEADER = (
    "\nNOTE: transportRes = 0.1\n\n"
    + "id".ljust(10) + "p.x".ljust(12) + "p.y".ljust(12) + "p.z".ljust(12)
    + "Profile".ljust(12) + "Column".ljust(10) + "Intens.".ljust(10) + "LLT".ljust(10)
)
ROW_FORMAT = "%-10d%-12.3f%-12.3f%-12.3f%-12d%-10d%-10d%-10d"


def find_harness(build: pathlib.Path) -> pathlib.Path:
    for candidate in (build / "bench" / "bench_point_cloud_file", build / "bench_point_cloud_file"):
        if candidate.is_file():
            return candidate
    found = sorted(build.rglob("bench_point_cloud_file"))
    found = [p for p in found if p.is_file() and os.access(p, os.X_OK)]
    if not found:
        sys.exit(f"bench_point_cloud_file not found under {build} (configure with -DCORVANE_BUILD_BENCH=ON)")
    return found[0]


def make_cloud(points: int):
    rng = np.random.default_rng(1)
    index = np.arange(points, dtype=np.uint32)
    coordinates = np.empty((points, 3), dtype=np.float32)
    coordinates[:, 0] = rng.uniform(-60.0, 60.0, points)
    coordinates[:, 1] = (index // 2000).astype(np.float32) * np.float32(0.1)
    coordinates[:, 2] = rng.uniform(-20.0, 80.0, points)
    intensity = rng.integers(0, 1024, points, dtype=np.uint16)
    thickness = (index % 13).astype(np.uint16)
    profile = index // 2000
    column = index % 2000
    return coordinates, intensity, thickness, profile, column


def write_raw(path: pathlib.Path, cloud) -> None:
    coordinates, intensity, thickness, profile, column = cloud
    with open(path, "wb") as f:
        f.write(np.uint32(len(intensity)).astype("<u4").tobytes())
        for array, dtype in ((coordinates, "<f4"), (intensity, "<u2"), (thickness, "<u2"),
                             (profile, "<u4"), (column, "<u4")):
            f.write(np.ascontiguousarray(array, dtype=dtype).tobytes())


def run_harness(harness: pathlib.Path, raw: pathlib.Path, out: pathlib.Path,
                report: pathlib.Path, repetitions: int) -> float:
    subprocess.run(
        [str(harness), f"--points={raw}", f"--out={out}",
         f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true",
         f"--benchmark_out={report}", "--benchmark_out_format=json"],
        check=True, stdout=subprocess.DEVNULL)
    results = json.loads(report.read_text())["benchmarks"]
    median = next(r for r in results if r.get("aggregate_name") == "median")
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[median["time_unit"]]
    return median["real_time"] * scale


def run_savetxt(path: pathlib.Path, cloud, repetitions: int) -> float:
    coordinates, intensity, thickness, profile, column = cloud
    points = len(intensity)
    table = np.empty((points, 8), dtype=np.float64)
    table[:, 0] = np.arange(1, points + 1)
    table[:, 1:4] = coordinates
    table[:, 4] = profile
    table[:, 5] = column
    table[:, 6] = intensity
    table[:, 7] = thickness
    best = float("inf")
    for _ in range(repetitions):
        start = time.perf_counter()
        np.savetxt(path, table, fmt=ROW_FORMAT, header=HEADER, comments="")
        best = min(best, time.perf_counter() - start)
    return best


class SilencedStdout:
    """The bridge logs every step on file descriptor 1; keep the table readable."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        with open(os.devnull, "wb") as devnull:
            os.dup2(devnull.fileno(), 1)

    def __exit__(self, *exc):
        os.dup2(self.saved, 1)
        os.close(self.saved)


def run_export(build: pathlib.Path, base: pathlib.Path, cloud):
    """The same save through the bridge's export, with the cloud delivered by
    the virtual sensor; None when the build has no Python package."""
    python_dir = build / "python"
    if not (python_dir / "corvane_sim").is_dir():
        return None
    sys.path.insert(0, str(python_dir))
    import corvane_sim

    import corvane

    bridge = ctypes.CDLL(str(next((python_dir / "corvane.libs").glob("*Veltrane*"))))
    for name in ("sensor_manager_create", "free_sensor_manager", "sensor_create",
                 "sensor_try_connect", "sensor_configure_3d_image_acquisition",
                 "sensor_prepare_point_clouds_acquisition",
                 "sensor_save_last_point_clound_acquisition"):
        setattr(bridge, name, corvane._export(name, bridge, check=False))

    coordinates, intensity, thickness, profile, column = cloud
    manager = bridge.sensor_manager_create()
    try:
        sensor = bridge.sensor_create(manager, b"bench", 0, b"10.99.0.1", 40)
        if (bridge.sensor_try_connect(sensor, 60) != 0
                or bridge.sensor_configure_3d_image_acquisition(sensor, 1000, 0) != 0
                or bridge.sensor_prepare_point_clouds_acquisition(
                    sensor, str(base).encode(), TRANSPORT_RESOLUTION, True, False, 1000, 10) != 0):
            sys.exit("the bridge export path could not be set up")
        corvane_sim.deliver_point_cloud("10.99.0.1", coordinates, 1, intensity=intensity,
                                        laser_line_thickness=thickness, profile_index=profile,
                                        column_index=column)
        start = time.perf_counter()
        bridge.sensor_save_last_point_clound_acquisition(sensor)
        return time.perf_counter() - start
    finally:
        bridge.free_sensor_manager(manager)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=pathlib.Path,
                        default=pathlib.Path(os.environ.get("CORVANE_BUILD_DIR", "build")))
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--no-export", action="store_true",
                        help="skip the run through the bridge's save export")
    args = parser.parse_args()

    harness = find_harness(args.build)
    cloud = make_cloud(args.points)
    with tempfile.TemporaryDirectory(prefix="bench_point_cloud_") as tmp:
        tmp = pathlib.Path(tmp)
        write_raw(tmp / "points.raw", cloud)
        ours = run_harness(harness, tmp / "points.raw", tmp / "ours.txt", tmp / "report.json",
                           args.repetitions)
        numpy_time = run_savetxt(tmp / "numpy.txt", cloud, args.repetitions)
        expected = (tmp / "numpy.txt").read_bytes()
        same = (tmp / "ours.txt").read_bytes() == expected
        size = (tmp / "ours.txt").stat().st_size
        with SilencedStdout():
            export = None if args.no_export else run_export(args.build, tmp / "export", cloud)
        if export is not None:
            same = same and (tmp / "export_0.txt").read_bytes() == expected

    ratio = numpy_time / ours
    print(f"saving {args.points} points, all columns, {size / 1e6:.1f} MB")
    print(f"{'writer':<22}{'seconds':>10}{'points/s':>14}")
    print(f"{'appendPointCloudToFile':<22}{ours:>10.3f}{args.points / ours:>14,.0f}")
    if export is not None:
        print(f"{'save export (bridge)':<22}{export:>10.3f}{args.points / export:>14,.0f}")
    print(f"{'numpy.savetxt':<22}{numpy_time:>10.3f}{args.points / numpy_time:>14,.0f}")
    print(f"ratio: {ratio:.1f}x (target at least {TARGET_RATIO:.0f}x)")
    print(f"files identical: {'yes' if same else 'NO'}")
    if not same:
        return 1
    return 0 if ratio >= TARGET_RATIO else 2


if __name__ == "__main__":
    sys.exit(main())
