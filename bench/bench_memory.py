#!/usr/bin/env python3
"""The physical limits beside the other figures: this machine's memory
bandwidth (numpy copies of buffers far larger than the caches, on 1 to N
threads at once; numpy drops the interpreter lock for the copy) and the wire
rate of GigE and 10GigE for profiles of a given width.

    python3 bench/bench_memory.py [--threads 1,2,4,8,15] [--megabytes 256] [--width 2048]

Bandwidth counts the bytes copied (each read once and written once), as the
memcpy figures of the other benchmarks do.
"""
from __future__ import annotations

import argparse
import threading
import time
from typing import Any, List

# Ethernet per frame: preamble 8, header 14, FCS 4, gap 12; IPv4 20 + UDP 8.
FRAME_OVERHEAD = 8 + 14 + 4 + 12
PACKET_HEADERS = 20 + 8


def copy_bandwidth(threads: int, megabytes: int = 256, rounds: int = 4) -> float:
    """GB/s that `threads` threads copy at once, each between its own two
    buffers of `megabytes` / `threads` (all pages touched before timing)."""
    import numpy as np

    size = max(1, megabytes * 2**20 // threads)
    pairs = [(np.ones(size, np.uint8), np.zeros(size, np.uint8)) for _ in range(threads)]
    for source, target in pairs:
        np.copyto(target, source)
    barrier = threading.Barrier(threads + 1)

    def run(source: Any, target: Any) -> None:
        barrier.wait()
        for _ in range(rounds):
            np.copyto(target, source)
        barrier.wait()

    workers = [threading.Thread(target=run, args=pair) for pair in pairs]
    for worker in workers:
        worker.start()
    barrier.wait()
    started = time.perf_counter()
    barrier.wait()
    elapsed = time.perf_counter() - started
    for worker in workers:
        worker.join()
    return threads * rounds * size / elapsed / 1e9


def wire_rate(bits_per_second: float, profile_bytes: int, mtu: int = 0) -> float:
    """Profiles/s a link carries: raw (mtu 0), or in UDP datagrams of that MTU."""
    if mtu == 0:
        return bits_per_second / 8 / profile_bytes
    payload = mtu - PACKET_HEADERS
    return bits_per_second / 8 * payload / (mtu + FRAME_OVERHEAD) / profile_bytes


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", default="1,2,4,8,15")
    parser.add_argument("--megabytes", type=int, default=256)
    parser.add_argument("--width", type=int, default=2048, help="values of 2 bytes per profile")
    args = parser.parse_args()
    counts: List[int] = [int(part) for part in args.threads.split(",")]
    print("memory bandwidth, numpy copy of %d MB in all: " % args.megabytes + ", ".join(
        f"{n} thread{'s' if n > 1 else ''} {copy_bandwidth(n, args.megabytes):.1f} GB/s"
        for n in counts))
    profile = args.width * 2
    for name, rate in (("GigE", 1e9), ("10GigE", 10e9)):
        print(f"{name} wire rate, {args.width} x 16-bit profiles ({profile} B): "
              f"{wire_rate(rate, profile) / 1e3:,.1f} k profiles/s raw, "
              f"{wire_rate(rate, profile, 9000) / 1e3:,.1f} k with 9000-byte frames, "
              f"{wire_rate(rate, profile, 1500) / 1e3:,.1f} k with 1500-byte frames "
              f"({rate / 8 / 1e9:.2f} GB/s)")


if __name__ == "__main__":
    main()
