#!/usr/bin/env python3
"""The viewer never slows the acquisition: the virtual sensor at 2048 wide,
paced at a line's rate (300,000 profiles/s by default, external trigger
pulses) or unthrottled (`--rate 0`: as fast as the callbacks take packets),
its profiles per second with nothing watching, against the same with
`corvane view`'s server and a page in headless Chromium attached, in
alternating rounds of one run (the ratio of each round's pair, so that the
machine's drift between rounds cancels); also the frames the page drew per
second.

    python3 bench/bench_viewer.py [--rate R] [--profiles N] [--width W] [--seconds S]
                                  [--rounds R] [--fps F]
"""
import argparse
import shutil
import statistics
import tempfile
import time
from pathlib import Path

from corvane_tools import Sensor
from corvane_tools.viewer import ViewerThread
from trigger_pacer import TRIGGER_PARAMS, TriggerPacer

ADDRESS = "10.201.0.1"


def browser(width, height):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     f"--window-size={width},{height}"):
        options.add_argument(argument)
    return webdriver.Chrome(options=options, service=Service(shutil.which("chromedriver")))


def rate(cam, seconds):
    """Profiles per second completed by the sensor over `seconds`."""
    before, started = cam.counters["profiles"], time.perf_counter()
    time.sleep(seconds)
    return (cam.counters["profiles"] - before) / (time.perf_counter() - started)


def frames(page):
    return int(page.find_element("id", "frame-count").text or 0)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=int, default=300_000,
                        help="profiles/s (trigger pace); 0: unthrottled")
    parser.add_argument("--profiles", type=int, default=1000)
    parser.add_argument("--width", type=int, default=2048)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--fps", type=float, default=10.0)
    parser.add_argument("--window", default="1400x860", help="the browser's window, WxH")
    args = parser.parse_args()
    window = [int(v) for v in args.window.split("x")]
    alone, watched, drawn = [], [], []
    with tempfile.TemporaryDirectory() as folder:
        params = Path(folder) / "fast.toml"
        pace = TRIGGER_PARAMS if args.rate else "[acquisition]\nprofile_rate = 0\n"
        params.write_text(f"{pace}[roi]\nwidth = {args.width}\n")
        page = browser(*window)
        try:
            with Sensor(ADDRESS, params=params, image_type="zmap", profiles=args.profiles,
                        max_images=1) as cam:
                cam.start()
                pacer = TriggerPacer([ADDRESS], args.rate) if args.rate else None
                if pacer:
                    pacer.start()
                with ViewerThread(cam, fps=args.fps) as viewer:
                    for _ in range(args.rounds):
                        # Nothing watching: the viewer takes no image.
                        page.get("about:blank")
                        time.sleep(0.5)
                        alone.append(rate(cam, args.seconds))
                        page.get(viewer.url)
                        deadline = time.monotonic() + 30
                        while frames(page) < 2 and time.monotonic() < deadline:
                            time.sleep(0.05)
                        first, started = frames(page), time.perf_counter()
                        watched.append(rate(cam, args.seconds))
                        drawn.append((frames(page) - first) / (time.perf_counter() - started))
                if pacer:
                    pacer.stop()
        finally:
            page.quit()
    a, w = statistics.median(alone), statistics.median(watched)
    ratios = [b / c for b, c in zip(watched, alone)]
    paced = f"paced at {args.rate:,} profiles/s" if args.rate else "unthrottled"
    print(f"zmap {args.width} x {args.profiles}, {paced}, {args.rounds} rounds of "
          f"{args.seconds:g} s, --fps {args.fps:g}:")
    print(f"  nothing watching: {a / 1e3:.0f} k profiles/s (rounds: "
          f"{', '.join(f'{v / 1e3:.0f}' for v in alone)})")
    print(f"  page attached:    {w / 1e3:.0f} k profiles/s (rounds: "
          f"{', '.join(f'{v / 1e3:.0f}' for v in watched)}), "
          f"{statistics.median(drawn):.1f} frames/s drawn")
    print(f"  ratio:            {statistics.median(ratios):.3f} (median of the rounds' ratios: "
          f"{', '.join(f'{r:.2f}' for r in ratios)}); of the medians {w / a:.3f}")


if __name__ == "__main__":
    main()
