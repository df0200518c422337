#!/usr/bin/env python3
"""Sensor.record against the virtual sensor at full speed (profile rate 0):
a recording of --gigabytes GB written image by image, its rate on disk, the
images the bridge dropped while the disk was slower (skipped), and the peak
resident memory of the process (which stays bounded: images go to disk as
they come, and at most about 64 MB of them wait in the bridge).

    python3 bench/bench_record.py [--gigabytes 2] [--profiles 1000] [--width 2048]
                                  [--type zmap|profile] [--rate R] [--dir DIR] [--keep]
"""
import argparse
import resource
import shutil
import tempfile
import time
from pathlib import Path

from corvane_tools import Sensor
from corvane_tools.recording import Recording


def resident_mb() -> float:
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) / 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gigabytes", type=float, default=2.0)
    parser.add_argument("--profiles", type=int, default=1000)
    parser.add_argument("--width", type=int, default=2048)
    parser.add_argument("--type", default="zmap", choices=("zmap", "profile"))
    parser.add_argument("--rate", type=int, default=0,
                        help="profile rate, profiles/s (0: as fast as the callbacks take them)")
    parser.add_argument("--dir", type=Path, default=None,
                        help="where the recording goes (default: a temporary folder)")
    parser.add_argument("--keep", action="store_true", help="keep the recording")
    args = parser.parse_args()
    image_bytes = args.profiles * args.width * 2  # heights only (image data type 1 or 10)
    count = max(1, round(args.gigabytes * 1e9 / image_bytes))
    folder = Path(tempfile.mkdtemp(prefix="bench-record-", dir=args.dir))
    try:
        params = folder / "fast.toml"
        params.write_text(f"[acquisition]\nprofile_rate = {args.rate}\n[exposure]\ntime_us = 5\n"
                          f"[roi]\nwidth = {args.width}\nheight = 100\n")  # up to 40,000 profiles/s
        with Sensor("10.200.0.2", params=params, image_type=args.type,
                    profiles=args.profiles) as cam:
            before = resident_mb()
            started = time.perf_counter()
            rec = cam.record(folder / "rec", count=count, timeout=30)
            elapsed = time.perf_counter() - started
            counters = cam.counters
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        with rec:
            skipped = int(rec.table["skipped"].sum())
            print(f"{args.type} {args.width} x {args.profiles}, rate {args.rate}: {len(rec)} images, "
                  f"{rec.nbytes / 1e9:.2f} GB in {elapsed:.1f} s: {rec.nbytes / elapsed / 1e6:.0f} MB/s, "
                  f"{len(rec) / elapsed:.0f} images/s written, {counters['images'] / elapsed:.0f} "
                  f"images/s completed, skipped {skipped}; resident {before:.0f} MB before, "
                  f"peak {peak:.0f} MB; {rec.status()}")
        # Reading it back: opening reads only the headers; each image is mapped
        # on its own and unmapped once dropped.
        opened = time.perf_counter()
        with Recording(folder / "rec") as again:
            opening = time.perf_counter() - opened
            print(f"opened in {opening * 1e3:.1f} ms, resident {resident_mb():.0f} MB")
            started, most, valid = time.perf_counter(), 0.0, 0
            for image in again:
                valid += int(image.valid.sum())
                most = max(most, resident_mb())
            reading = time.perf_counter() - started
            print(f"read back image by image: {len(again)} images in {reading:.1f} s "
                  f"({again.nbytes / reading / 1e9:.1f} GB/s, {valid} valid points), "
                  f"resident at most {most:.0f} MB")
        if args.keep:
            print(f"kept: {folder / 'rec'}")
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
