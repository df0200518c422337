#!/usr/bin/env python3
"""Record and replay: record images from a sensor, then let the virtual
sensor replay them, and check that the replay gives the same images.

On the line, record; at the desk, run the same code with the recording's
``replay.toml`` as the parameter set. Usage:

    python3 examples/record_and_replay.py [--count K] [--profiles N] [--out DIR] [--params FILE]
"""
import argparse
import sys
from pathlib import Path
from typing import Optional, Sequence

import numpy as np

from corvane_tools import Sensor, SensorError, example_parameter_set
from corvane_tools.recording import Recording


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--params", default=str(example_parameter_set()), help="parameter-set file")
    parser.add_argument("--profiles", type=int, default=200, help="profiles per image (200)")
    parser.add_argument("--count", type=int, default=10, help="images to record (10)")
    parser.add_argument("--out", type=Path, default=Path("recording"),
                        help="the recording's folder, new or empty (recording)")
    parser.add_argument("--address", default="192.168.178.200", help="sensor address")
    args = parser.parse_args(argv)

    try:
        with Sensor(args.address, params=args.params, profiles=args.profiles) as cam:
            recording = cam.record(args.out, count=args.count)
        with recording:
            for line in recording.describe():
                print(f"{line[0]:10s} {line[1]}")
            # The virtual sensor delivers the recorded images through SR_API's callbacks.
            with Sensor(args.address, params=args.out / "replay.toml",
                        profiles=recording.profiles, image_type=recording.kind) as desk:
                for recorded, replayed in zip(recording, desk.stream(count=len(recording))):
                    if not (np.array_equal(recorded.heights, replayed.heights)
                            and recorded.resolution == replayed.resolution):
                        print(f"image {recorded.sequence} differs in the replay", file=sys.stderr)
                        return 1
            print(f"replayed {len(recording)} images: the same as recorded")
    except SensorError as error:
        print(f"acquisition failed: {error}", file=sys.stderr)
        return 1
    except FileExistsError as error:
        print(f"{error.filename} exists: record into a new folder", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"interrupted; {args.out} holds the images recorded before", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
