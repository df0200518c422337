#!/usr/bin/env python3
"""Two sensors in one process: each streams on a thread of its own.

Each Sensor owns its bridge manager and sensor; the vendor library and the
image filters are shared by the whole process. Usage:

    python3 examples/two_sensors.py [--params FILE] [--profiles N] [--count K]
                                    [--addresses IP IP]
"""
import argparse
import sys
import threading
from typing import Dict, List, Optional, Sequence

from corvane_tools import Sensor, SensorError, example_parameter_set


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--params", default=str(example_parameter_set()),
                        help="parameter-set file for both (default: the shipped example)")
    parser.add_argument("--profiles", type=int, default=500, help="profiles per image (500)")
    parser.add_argument("--count", type=int, default=3, help="images per sensor (3)")
    parser.add_argument("--addresses", nargs=2, default=["192.168.178.201", "192.168.178.202"],
                        metavar="IP", help="the two sensors' addresses")
    args = parser.parse_args(argv)

    results: Dict[str, List[str]] = {}
    errors: List[BaseException] = []

    def run(name: str, address: str) -> None:
        try:
            with Sensor(address, name=name, params=args.params, profiles=args.profiles) as cam:
                results[name] = [f"{image.shape[1]} x {image.shape[0]}, sequence {image.sequence}, "
                                 f"{int(image.valid.sum())} valid"
                                 for image in cam.stream(count=args.count, timeout=15.0)]
        except (SensorError, OSError, ValueError) as error:
            errors.append(error)

    threads = [threading.Thread(target=run, args=(name, address))
               for name, address in zip(("left", "right"), args.addresses)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        print(f"acquisition failed: {errors[0]}", file=sys.stderr)
        return 1
    for name in ("left", "right"):
        for line in results[name]:
            print(f"image of {name:5}: {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
