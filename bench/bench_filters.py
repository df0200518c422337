#!/usr/bin/env python3
"""Speed of the virtual sensor's filters on a 2048 x 1000 uint16 image.

Times SR_API_MedianFilter (3 x 3, 5 x 5) and SR_API_SmoothImage (levels 1-4)
against scipy.ndimage and OpenCV in the same run, checks every result against
scipy.ndimage, and prints a table. The SR_API library comes from a build
directory (--build DIR or CORVANE_BUILD_DIR: DIR/python/corvane.libs), else
from the installed package (site-packages/corvane.libs).

    python3 bench/bench_filters.py --build build
"""

import argparse
import ctypes
import importlib.util
import os
import pathlib
import sys
import time

import numpy as np
from scipy import ndimage

try:
    import cv2
except ImportError:  # OpenCV is for the comparison only
    cv2 = None

WIDTH, HEIGHT = 2048, 1000
LIBRARY_NAMES = ("libSR_API.so", "SR_API.dll", "libSR_API.dylib")
SMOOTHING_BOX = {1: 3, 2: 5, 3: 7, 4: 9}  # level -> side of the mean box (docs/filters.md)


def library_path(build_dir):
    if build_dir:
        folder = pathlib.Path(build_dir) / "python" / "corvane.libs"
    else:
        module = importlib.util.find_spec("corvane")
        if module is None or module.origin is None:
            sys.exit("corvane is not installed; give --build DIR")
        folder = pathlib.Path(module.origin).parent / "corvane.libs"
    for name in LIBRARY_NAMES:
        if (folder / name).is_file():
            return folder / name
    sys.exit(f"no SR_API library in {folder}")


def load(path):
    lib = ctypes.CDLL(os.fspath(path))
    u16p = ctypes.POINTER(ctypes.c_uint16)
    i32 = ctypes.c_int32
    lib.SR_API_MedianFilter.argtypes = [i32, i32, i32, i32, i32, u16p, u16p]
    lib.SR_API_MedianFilter.restype = i32
    lib.SR_API_SmoothImage.argtypes = [u16p, i32, i32, i32]
    lib.SR_API_SmoothImage.restype = i32
    return lib, u16p


def best_time(fn, repeats, setup=None):
    """Shortest of `repeats` runs of fn(setup()), in ms (the least disturbed
    one); setup, untimed, prepares a fresh input."""
    best = float("inf")
    result = None
    for _ in range(repeats):
        argument = setup() if setup else None
        start = time.perf_counter()
        result = fn(argument) if setup else fn()
        best = min(best, time.perf_counter() - start)
    return best * 1e3, result


def test_image():
    """Profiles with a height line, noise, dropouts (0) and spikes (65535)."""
    rng = np.random.default_rng(1)
    x = np.arange(WIDTH)
    rows = 30000 + 8000 * np.sin(x / 150.0)[None, :] + rng.normal(0, 500, (HEIGHT, WIDTH))
    image = np.clip(rows, 0, 65535).astype(np.uint16)
    image[rng.random(image.shape) < 0.05] = 0
    image[rng.random(image.shape) < 0.01] = 65535
    return image


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.environ.get("CORVANE_BUILD_DIR"),
                        help="build directory (default: $CORVANE_BUILD_DIR, else the installed package)")
    parser.add_argument("--repeats", type=int, default=20, help="runs per measurement (best is shown)")
    args = parser.parse_args()

    path = library_path(args.build)
    lib, u16p = load(path)
    image = test_image()
    source_ptr = image.ctypes.data_as(u16p)

    work = np.empty_like(image)  # in-place runs filter a copy made before the clock starts

    def fresh_copy():
        np.copyto(work, image)
        return work

    def median_into_new(k):
        # Like cv2.medianBlur: a new array for the result.
        def run():
            target = np.empty_like(image)
            assert lib.SR_API_MedianFilter(k, k, 1, WIDTH, HEIGHT, source_ptr,
                                           target.ctypes.data_as(u16p)) == 0
            return target
        return run

    def median_in_place(k):
        def run(target):
            ptr = target.ctypes.data_as(u16p)
            assert lib.SR_API_MedianFilter(k, k, 1, WIDTH, HEIGHT, ptr, ptr) == 0
            return target  # the last run's result stays in `work`
        return run

    def smooth_in_place(level):
        def run(target):
            assert lib.SR_API_SmoothImage(target.ctypes.data_as(u16p), WIDTH, HEIGHT, level) == 0
            return target  # the last run's result stays in `work`
        return run

    def scipy_smooth(level):
        mean = ndimage.uniform_filter(image.astype(np.float64), size=SMOOTHING_BOX[level], mode="nearest")
        return np.floor(mean + 0.5).astype(np.uint16)

    rows = []  # (name, ours ms, opencv ms or None, scipy ms, equal)
    for k in (3, 5):
        scipy_ms, expected = best_time(lambda: ndimage.median_filter(image, size=k, mode="nearest"),
                                       max(1, args.repeats // 10))
        cv_ms = best_time(lambda: cv2.medianBlur(image, k), args.repeats)[0] if cv2 else None
        ms, result = best_time(median_into_new(k), args.repeats)
        rows.append((f"median {k}x{k}", ms, cv_ms, scipy_ms, np.array_equal(result, expected)))
        ms, result = best_time(median_in_place(k), args.repeats, setup=fresh_copy)
        rows.append((f"median {k}x{k} in place", ms, cv_ms, scipy_ms, np.array_equal(result, expected)))
    for level in (1, 2, 3, 4):
        side = SMOOTHING_BOX[level]
        scipy_ms, expected = best_time(lambda: scipy_smooth(level), max(1, args.repeats // 5))
        # cv2.blur is the same box mean (its border mode "replicate" = scipy's "nearest").
        cv_ms = (best_time(lambda: cv2.blur(image, (side, side), borderType=cv2.BORDER_REPLICATE),
                           args.repeats)[0] if cv2 else None)
        ms, result = best_time(smooth_in_place(level), args.repeats, setup=fresh_copy)
        rows.append((f"smooth level {level} (box {side}x{side})", ms, cv_ms, scipy_ms,
                     np.array_equal(result, expected)))

    print(f"SR_API: {path}")
    print(f"image {WIDTH} x {HEIGHT} uint16, best of {args.repeats} runs"
          + ("" if cv2 else " (OpenCV not installed)"))
    print(f"{'filter':32} {'ours ms':>9} {'OpenCV ms':>10} {'vs OpenCV':>10} {'scipy ms':>9} "
          f"{'vs scipy':>9}  equal to scipy")
    for name, ms, cv_ms, scipy_ms, equal in rows:
        cv_text = f"{cv_ms:10.3f} {ms / cv_ms:9.2f}x" if cv_ms else f"{'-':>10} {'-':>10}"
        print(f"{name:32} {ms:9.3f} {cv_text} {scipy_ms:9.1f} {ms / scipy_ms:8.4f}x  "
              f"{'yes' if equal else 'NO'}")
    return 0 if all(row[4] for row in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
