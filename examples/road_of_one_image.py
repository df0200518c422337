#!/usr/bin/env python3
"""The road of one image: connect to a sensor, load a parameter set, acquire
one image and report what came back.

Without a sensor the virtual sensor answers at any address.  Usage:

    python3 examples/road_of_one_image.py [--params FILE] [--profiles N] [--zmap]
                                          [--address IP] [--save FILE.npy]
"""

import argparse
import pathlib
import sys
import tempfile
from typing import Optional, Sequence

import numpy as np
import numpy.typing as npt

import corvane

EXAMPLES = pathlib.Path(__file__).resolve().parent
INVALID = 0  # the sensor's value for a point without a measurement


def default_parameter_set(zmap: bool) -> Optional[str]:
    """The parameter set shipped in examples/params for the image type, if any."""
    shipped = EXAMPLES / "params" / ("zmap.toml" if zmap else "profile.toml")
    return str(shipped) if shipped.is_file() else None


def acquire_one_image(params: str, profiles: int, image_type: int, address: str) -> npt.NDArray[np.uint16]:
    sensor = corvane.SmartRay("road", ip_addr=address)
    try:
        sensor.connect()
        try:
            sensor.prepare_acquisition(params, profiles, image_type)
            sensor.start_acquisition()
            try:
                sensor.wait_for_acquisition()
                # The array is a view on the sensor's buffer: copy it to keep it.
                return sensor.fetch_image().copy()
            finally:
                sensor.stop_acquisition()
        finally:
            sensor.disconnect()
    finally:
        del sensor


def report(image: npt.NDArray[np.uint16]) -> None:
    valid = image[image != INVALID]
    print(f"shape: {image.shape[0]} profiles x {image.shape[1]} values")
    print(f"dtype: {image.dtype}")
    if valid.size:
        print(f"value range: {int(valid.min())} .. {int(valid.max())} (valid points)")
    else:
        print("value range: no valid points")
    print(f"invalid points: {image.size - valid.size} of {image.size} ({100.0 * (image.size - valid.size) / image.size:.1f} %)")


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--params", help="parameter-set file (default: examples/params/profile.toml, "
                                         "or zmap.toml with --zmap)")
    parser.add_argument("--profiles", type=int, default=1000, help="profiles per image (default 1000)")
    parser.add_argument("--zmap", action="store_true", help="acquire a height map instead of a profile image")
    parser.add_argument("--address", default="192.168.178.200", help="sensor address (default 192.168.178.200)")
    parser.add_argument("--save", help="also write the image to this .npy file")
    args = parser.parse_args(argv)

    image_type = corvane.SmartRay.ImageTypeZMap if args.zmap else corvane.SmartRay.ImageTypeProfile
    params = args.params or default_parameter_set(args.zmap)
    shown = params or "(sensor defaults)"
    with tempfile.TemporaryDirectory() as scratch:
        if params is None:
            # An empty parameter set leaves every setting at the sensor's default.
            params = str(pathlib.Path(scratch) / "defaults.toml")
            pathlib.Path(params).write_text("")
        try:
            image = acquire_one_image(params, args.profiles, image_type, args.address)
        except (corvane.SmartRayException, corvane.SmartRayFatalError) as error:
            print(f"acquisition failed: {error}", file=sys.stderr)
            return 1
    print()
    print(f"parameter set: {shown}")
    print(f"image type: {'ZMap' if args.zmap else 'profile'}")
    report(image)
    if args.save:
        np.save(args.save, image)
        print(f"saved: {args.save}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
