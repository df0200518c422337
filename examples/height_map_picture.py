#!/usr/bin/env python3
"""Acquire one height map (ZMap) and save it as .npy and as a picture in mm
(true aspect ratio, axis ticks, colour bar, invalid points grey).

Without a sensor the virtual sensor answers at any address. Usage:

    python3 examples/height_map_picture.py [--params FILE] [--profiles N]
                                           [--address IP] [--out zmap]
"""
import argparse
import sys
from typing import Optional, Sequence

import numpy as np

from corvane_tools import Sensor, SensorError, example_parameter_set, image_stats
from corvane_tools.render import save_png_mm


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--params", default=str(example_parameter_set()),
                        help="parameter-set file (default: the example shipped with corvane)")
    parser.add_argument("--profiles", type=int, default=1000, help="profiles (rows), 1000")
    parser.add_argument("--address", default="192.168.178.200", help="sensor address")
    parser.add_argument("--out", default="zmap", help="file name without extension (zmap)")
    args = parser.parse_args(argv)

    try:
        with Sensor(args.address, name="height-map", params=args.params,
                    profiles=args.profiles) as cam:
            image = cam.grab(timeout=15.0)
    except (SensorError, OSError) as error:
        print(f"acquisition failed: {error}", file=sys.stderr)
        return 1
    npy, png = f"{args.out}.npy", f"{args.out}.png"
    np.save(npy, image.heights)  # the image owns its arrays: nothing overwrites them
    save_png_mm(image, png, title=f"height map, {args.profiles} profiles")
    stats = image_stats(image.heights)
    print(f"{stats.width} x {stats.height} height map, values {stats.minimum} .. "
          f"{stats.maximum}, {stats.invalid} invalid points")
    print(f"saved {npy} and {png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
