#!/usr/bin/env python3
"""Acquire a point cloud, read its text file back and write a PLY file.

The bridge writes point clouds only as a text file; corvane_tools runs the
acquisition through the bridge's point-cloud exports and reads the file back
into numpy arrays. Usage:

    python3 examples/point_cloud.py [--params FILE] [--profiles N] [--address IP]
                                    [--out DIR]
"""
import argparse
import pathlib
import sys
from typing import Optional, Sequence

import numpy as np

import corvane
from corvane_tools import (POINT_CLOUD, acquire_point_cloud, example_parameter_set,
                           read_point_cloud_file, write_ply)


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--params", default=str(example_parameter_set()),
                        help="parameter-set file (default: the example shipped with corvane)")
    parser.add_argument("--profiles", type=int, default=200, help="profiles in the cloud (200)")
    parser.add_argument("--address", default="192.168.178.200", help="sensor address")
    parser.add_argument("--out", default=".", help="folder for the files (.)")
    args = parser.parse_args(argv)
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    sensor = corvane.SmartRay("point-cloud", ip_addr=args.address)
    try:
        sensor.connect()
        sensor.prepare_acquisition(args.params, args.profiles, POINT_CLOUD)
        # Prepare, start, wait for the profiles, save the text file, stop.
        text_file = acquire_point_cloud(sensor, out / "part", include_invalid_points=False)
        sensor.disconnect()
    except (corvane.SmartRayException, corvane.SmartRayFatalError) as error:
        print(f"acquisition failed: {error}", file=sys.stderr)
        return 1
    finally:
        del sensor

    cloud = read_point_cloud_file(text_file)
    xyz = cloud.coordinates[cloud.valid]
    print()
    print(f"{len(cloud)} points in {text_file}, columns: {', '.join(cloud.columns)}")
    print(f"bounding box: {np.round(xyz.min(axis=0), 3)} .. {np.round(xyz.max(axis=0), 3)} mm")
    ply_file = out / "part.ply"
    write_ply(ply_file, xyz, {name: np.asarray(values)[cloud.valid]
                              for name, values in cloud.optional().items()})
    print(f"wrote {ply_file} (opens in CloudCompare, MeshLab, Open3D)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
