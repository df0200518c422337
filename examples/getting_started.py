#!/usr/bin/env python3
"""Getting started: open a sensor, grab one height map, look at it in mm.

Without a sensor the virtual sensor answers at any address. Usage:

    python3 examples/getting_started.py [--params FILE] [--profiles N] [--address IP]
"""
import argparse
import sys
from typing import Optional, Sequence

import numpy as np

from corvane_tools import Sensor, SensorError, example_parameter_set


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--params", default=str(example_parameter_set()),
                        help="parameter-set file (default: the example shipped with corvane)")
    parser.add_argument("--profiles", type=int, default=1000, help="profiles per image (1000)")
    parser.add_argument("--address", default="192.168.178.200", help="sensor address")
    args = parser.parse_args(argv)

    try:
        # open: connect, load the calibration and the parameter set, configure.
        with Sensor(args.address, name="cam1", params=args.params, image_type="zmap",
                    profiles=args.profiles) as cam:
            image = cam.grab(timeout=5.0)  # starts, waits for the next image, stops
            model = cam.model
    except (SensorError, FileNotFoundError, ValueError) as error:
        print(f"acquisition failed: {error}", file=sys.stderr)
        return 1

    x, y, z = image.to_mm()  # NaN where the sensor measured nothing
    print(f"sensor model: {model}")
    print(f"image {image.sequence}: {image.kind}, {image.shape[0]} profiles x "
          f"{image.shape[1]} values, {int(image.valid.sum())} valid")
    print(f"resolution: {image.resolution.x_mm} mm per column, {image.resolution.y_mm} mm per "
          f"profile, {image.resolution.z_mm} mm per height step")
    print(f"x {np.nanmin(x):.2f} .. {np.nanmax(x):.2f} mm, y {np.nanmin(y):.2f} .. "
          f"{np.nanmax(y):.2f} mm, height {np.nanmin(z):.2f} .. {np.nanmax(z):.2f} mm")
    return 0


if __name__ == "__main__":
    sys.exit(main())
