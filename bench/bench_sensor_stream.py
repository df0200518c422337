#!/usr/bin/env python3
"""Sensor.stream against the virtual sensor at full speed (profile rate 0):
images and profiles per second handed to the consumer, the share skipped,
the resident memory, and Ctrl-C-free costs of one image (wait, reference,
copy of the planes into fresh arrays, release).

    python3 bench/bench_sensor_stream.py [--profiles N] [--width W] [--seconds S] [--type zmap|profile]
"""
import argparse
import resource
import tempfile
import time
from pathlib import Path

from corvane_tools import Sensor


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--profiles", type=int, default=1000)
    parser.add_argument("--width", type=int, default=2048)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--type", default="zmap", choices=("zmap", "profile"))
    parser.add_argument("--max-images", type=int, default=None)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        params = Path(folder) / "fast.toml"
        params.write_text(f"[acquisition]\nprofile_rate = 0\n[roi]\nwidth = {args.width}\n")
        with Sensor("10.200.0.1", params=params, image_type=args.type, profiles=args.profiles,
                    max_images=args.max_images) as cam:
            images = skipped = 0
            started = time.perf_counter()
            for image in cam.stream(timeout=30):
                images += 1
                skipped += image.skipped
                if time.perf_counter() - started >= args.seconds:
                    break
            elapsed = time.perf_counter() - started
            counters = cam.counters
    rss_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"{args.type} {args.width} x {args.profiles}, {elapsed:.1f} s: "
          f"{images / elapsed:.1f} images/s handed out ({images * args.profiles / elapsed / 1e3:.0f} k "
          f"profiles/s), {counters['images'] / elapsed:.1f} images/s completed, skipped {skipped}, "
          f"dropped {counters['dropped']}, peak resident {rss_mb:.0f} MB")


if __name__ == "__main__":
    main()
