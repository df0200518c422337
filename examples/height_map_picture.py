#!/usr/bin/env python3
"""Acquire one height map (ZMap) and save it as a picture with a colour bar.

Without a sensor the virtual sensor answers at any address. Usage:

    python3 examples/height_map_picture.py [--params FILE] [--profiles N]
                                           [--address IP] [--out zmap.png]
"""
import argparse
import sys

import corvane
from corvane_tools import example_parameter_set, image_stats, save_image


def acquire_height_map(params, profiles, address):
    sensor = corvane.SmartRay("height-map", ip_addr=address)
    sensor.connect()
    sensor.prepare_acquisition(params, profiles, corvane.SmartRay.ImageTypeZMap)
    sensor.clear_image_data_cache()  # the wait counts stored images too
    sensor.start_acquisition()
    try:
        sensor.wait_for_acquisition(1, 15000, 20)
        # fetch_image returns a view on the sensor's buffer, which the next
        # fetch overwrites: keep a copy.
        return sensor.fetch_image().copy()
    finally:
        sensor.stop_acquisition()
        sensor.disconnect()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--params", default=str(example_parameter_set()),
                        help="parameter-set file (default: the example shipped with corvane)")
    parser.add_argument("--profiles", type=int, default=1000, help="profiles (rows), 1000")
    parser.add_argument("--address", default="192.168.178.200", help="sensor address")
    parser.add_argument("--out", default="zmap", help="file name without extension (zmap)")
    args = parser.parse_args(argv)

    try:
        height_map = acquire_height_map(args.params, args.profiles, args.address)
    except (corvane.SmartRayException, corvane.SmartRayFatalError) as error:
        print(f"acquisition failed: {error}", file=sys.stderr)
        return 1
    npy, png = save_image(height_map, args.out, title=f"height map, {args.profiles} profiles")
    stats = image_stats(height_map)
    print()
    print(f"{stats.width} x {stats.height} height map, values {stats.minimum} .. "
          f"{stats.maximum}, {stats.invalid} invalid points")
    print(f"saved {npy} and {png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
