#!/usr/bin/env python3
"""Two sensors in one process: both acquire at the same time.

Each SmartRay object drives one sensor and has its own image buffer; the
vendor library and the image filters are shared by the whole process (a
median kernel or smoothing level set through one object applies to both).
Usage:

    python3 examples/two_sensors.py [--params FILE] [--profiles N]
                                    [--addresses IP IP]
"""
import argparse
import sys

import corvane
from corvane_tools import example_parameter_set, image_stats


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--params", default=str(example_parameter_set()),
                        help="parameter-set file for both (default: the shipped example)")
    parser.add_argument("--profiles", type=int, default=500, help="profiles per image (500)")
    parser.add_argument("--addresses", nargs=2, default=["192.168.178.201", "192.168.178.202"],
                        metavar="IP", help="the two sensors' addresses")
    args = parser.parse_args(argv)

    left = corvane.SmartRay("left", 0, args.addresses[0])
    right = corvane.SmartRay("right", 1, args.addresses[1])
    sensors = {"left": left, "right": right}
    try:
        for sensor in sensors.values():
            sensor.connect()
            sensor.prepare_acquisition(args.params, args.profiles,
                                       corvane.SmartRay.ImageTypeZMap)
            sensor.clear_image_data_cache()
        for sensor in sensors.values():
            sensor.start_acquisition()  # both run on the vendor library's threads
        images = {}
        for name, sensor in sensors.items():
            sensor.wait_for_acquisition(1, 15000, 20)
            images[name] = sensor.fetch_image().copy()  # each object has its own buffer
            sensor.stop_acquisition()
        for sensor in sensors.values():
            sensor.disconnect()
    except (corvane.SmartRayException, corvane.SmartRayFatalError) as error:
        print(f"acquisition failed: {error}", file=sys.stderr)
        return 1

    print()
    for name, image in images.items():
        s = image_stats(image)
        print(f"image of {name:5}: {s.width} x {s.height}, values {s.minimum} .. {s.maximum}, "
              f"{s.invalid} invalid")
    # Freeing the last object shuts the vendor library down; either order is safe.
    del left, right, sensors
    return 0


if __name__ == "__main__":
    sys.exit(main())
