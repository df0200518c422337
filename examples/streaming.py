#!/usr/bin/env python3
"""Streaming: images one after another, each once, with what was skipped.

A consumer that keeps up sees ``skipped == 0``; with ``max_images`` the
sensor keeps at most that many images waiting and drops the oldest when the
consumer falls behind. Ctrl-C ends the stream at once (the acquisition is
stopped, the sensor closed by the ``with`` block). Usage:

    python3 examples/streaming.py [--count K] [--max-images M] [--slow S] [--params FILE]
"""
import argparse
import sys
import time
from typing import Optional, Sequence

from corvane_tools import Sensor, SensorError, example_parameter_set


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--params", default=str(example_parameter_set()), help="parameter-set file")
    parser.add_argument("--profiles", type=int, default=200, help="profiles per image (200)")
    parser.add_argument("--count", type=int, default=20, help="images to take (20)")
    parser.add_argument("--max-images", type=int, default=None,
                        help="images kept waiting at most (default: all)")
    parser.add_argument("--slow", type=float, default=0.0,
                        help="seconds of work per image, to see images skipped (0)")
    parser.add_argument("--address", default="192.168.178.200", help="sensor address")
    args = parser.parse_args(argv)

    try:
        with Sensor(args.address, params=args.params, profiles=args.profiles,
                    max_images=args.max_images) as cam:
            for image in cam.stream(count=args.count, timeout=5.0):
                lag_ms = (time.monotonic() - image.received_at) * 1000
                print(f"image {image.sequence:4d}: {int(image.valid.sum()):8d} valid points, "
                      f"skipped {image.skipped}, {lag_ms:6.1f} ms after it arrived")
                time.sleep(args.slow)
            counters = cam.counters
    except SensorError as error:
        print(f"acquisition failed: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    print(f"counters: {counters}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
