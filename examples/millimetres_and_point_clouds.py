#!/usr/bin/env python3
"""Millimetres and point clouds: an image as x, y, z in mm, its measured
points as an (N, 3) array and a PLY file, and the bridge's point-cloud text
file read with numpy.loadtxt. Usage:

    python3 examples/millimetres_and_point_clouds.py [--params FILE] [--out DIR]
"""
import argparse
import pathlib
import sys
from typing import Optional, Sequence

import numpy as np

import corvane
from corvane_tools import (POINT_CLOUD, Sensor, SensorError, acquire_point_cloud,
                           example_parameter_set)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--params", default=str(example_parameter_set()), help="parameter-set file")
    parser.add_argument("--profiles", type=int, default=400, help="profiles (400)")
    parser.add_argument("--address", default="192.168.178.200", help="sensor address")
    parser.add_argument("--out", default=".", help="folder for the files (.)")
    args = parser.parse_args(argv)
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    try:
        with Sensor(args.address, params=args.params, profiles=args.profiles) as cam:
            image = cam.grab(timeout=5.0)
    except (SensorError, OSError) as error:
        print(f"acquisition failed: {error}", file=sys.stderr)
        return 1
    x, y, z = image.to_mm()                  # float64, NaN where invalid
    points = image.to_points()               # (N, 3) float32, the measured points
    ply = out / "image.ply"
    image.save_ply(ply)                      # x, y, z and per-point properties
    print(f"{len(points)} points, heights {np.nanmin(z):.3f} .. {np.nanmax(z):.3f} mm; wrote {ply}")

    # The same scene through the bridge's point-cloud export: a text file.
    sensor = corvane.SmartRay("cloud", ip_addr=args.address)
    try:
        sensor.connect()
        sensor.prepare_acquisition(args.params, args.profiles, POINT_CLOUD)
        text = acquire_point_cloud(sensor, out / "scan", include_invalid_points=False)
        sensor.disconnect()
    except (corvane.SmartRayException, corvane.SmartRayFatalError, OSError) as error:
        print(f"point cloud failed: {error}", file=sys.stderr)
        return 1
    finally:
        del sensor
    # Four lines of header (empty, the transport note, empty, the column
    # names), then id, x, y, z and the optional columns per point.
    table = np.loadtxt(text, skiprows=4, ndmin=2)
    xyz = table[:, 1:4]
    print(f"{len(xyz)} points in {text}; the image's points match within "
          f"{np.abs(xyz - points).max():.4f} mm")
    return 0


if __name__ == "__main__":
    sys.exit(main())
