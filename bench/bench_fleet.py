#!/usr/bin/env python3
"""Several virtual sensors in one process, each paced at a fixed profile rate
and consumed through corvane_tools.Sensor.stream on a thread of its own:
images lost or skipped, the rate each consumer achieved, resident memory, and
what the process spends its time on (CPU per thread, the interpreter lock,
memory bandwidth).

    python3 bench/bench_fleet.py [--sensors 1,2,4,8,16] [--seconds S] [--rate R]
                                 [--profiles P] [--width W] [--pace trigger|free] [--max-images M]

Each count of sensors runs in a child process of its own (a fresh SR_API
session, its own peak resident memory); the parent prints one table.

The pace: the virtual sensor caps its parameter-set profile rate at its
maximum scan rate (about 66,000 profiles/s for the shortest exposure, see
docs/virtual-sensor.md), so a faster sensor is paced the way an encoder paces
a real one: in external trigger mode, with one pulse per profile, sent in
bursts by one pacer thread that keeps the count at rate x elapsed time.
`--pace free` runs every sensor as fast as its callbacks take packets
(profile rate 0) instead, which shows what the process can carry.

Measured over the window after a warm-up second: images handed out, their
`skipped`, the rate per sensor; after the stop, images lost (delivered by
the virtual sensor and never completed in the bridge: packets the bridge
dropped, images it never completed), those left in the store, dropped by a
limit. CPU: user + system seconds per thread over the window (psutil), in
classes: the consumers, the pacer, the rest (the virtual sensors' delivery
threads and the bridge's callbacks on them). The interpreter lock: how late a
probe thread that sleeps 1 ms wakes (the time it waits for the lock).
"""
from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any, Dict, List

from bench_memory import copy_bandwidth
from trigger_pacer import TRIGGER_PARAMS, TriggerPacer

ADDRESS = "10.77.{}.{}"
WARM_UP_S = 1.0


def address(index: int) -> str:
    return ADDRESS.format(index // 200, index % 200 + 1)


def params_text(args: argparse.Namespace) -> str:
    lines = ["[acquisition]", f"profiles = {args.profiles}", "packet_size = 0",
             "packet_timeout_ms = 0"]
    if args.pace == "free":
        lines.append("profile_rate = 0")
    lines += ["[roi]", f"width = {args.width}"]
    if args.pace == "trigger":
        return "\n".join(lines) + "\n" + TRIGGER_PARAMS
    return "\n".join(lines) + "\n"


class Probe(threading.Thread):
    """Sleeps 1 ms at a time and keeps how late it woke: the wait for the
    interpreter lock (plus the scheduler's own delay, seen when idle)."""

    def __init__(self) -> None:
        super().__init__(daemon=True)
        self.late: List[float] = []
        self.running = True

    def run(self) -> None:
        while self.running:
            before = time.perf_counter()
            time.sleep(0.001)
            self.late.append(time.perf_counter() - before - 0.001)


def peak_resident_mb() -> float:
    """This process's peak resident memory (VmHWM: unlike ru_maxrss, not
    carried over from the parent through fork)."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def thread_cpu(process: Any) -> Dict[int, float]:
    return {t.id: t.user_time + t.system_time for t in process.threads()}


def run_queue_waits() -> Dict[int, float]:
    """Seconds each thread of this process spent runnable but waiting for a
    core (the scheduler's own count: /proc/self/task/*/schedstat)."""
    waits = {}
    for task in Path("/proc/self/task").iterdir():
        try:
            waits[int(task.name)] = int((task / "schedstat").read_text().split()[1]) / 1e9
        except (OSError, IndexError, ValueError):
            pass  # a thread that ended meanwhile
    return waits


def child(args: argparse.Namespace) -> Dict[str, Any]:
    import psutil

    import corvane_sim
    from corvane_tools import Sensor

    # The bridge logs each image on descriptor 1: keep it off the report.
    sys.stdout.flush()
    report = os.fdopen(os.dup(1), "w")
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)

    count = args.child
    if args.log_to_stdout:
        # Diagnosis: the bridge's log lines (one per image, on the delivery
        # threads) stay on standard output instead of taking the interpreter
        # lock there for the logging module.
        from corvane_tools import _bridge
        _bridge.LogRoute.acquire = classmethod(lambda cls: None)  # type: ignore[assignment]
        _bridge.LogRoute.release = classmethod(lambda cls: None)  # type: ignore[assignment]
    elif args.python_sink:
        # For comparison: every line through the Python sink, which takes the
        # interpreter lock on the delivery threads and drops the line there.
        from corvane_tools import _bridge
        _bridge._wanted_route = lambda: "python"
    process = psutil.Process()
    folder = tempfile.TemporaryDirectory()
    params = Path(folder.name) / "fleet.toml"
    params.write_text(params_text(args))
    cams = [Sensor(address(i), name=f"fleet{i}", params=params, image_type=args.type,
                   profiles=args.profiles, max_images=args.max_images) for i in range(count)]
    for cam in cams:
        cam.open()

    lock = threading.Lock()
    handed = [0] * count
    skipped = [0] * count
    native: Dict[str, int] = {}
    errors: List[str] = []

    def consume(i: int) -> None:
        native[f"consumer{i}"] = threading.get_native_id()
        try:
            for image in cams[i].stream(timeout=30):
                with lock:
                    handed[i] += 1
                    skipped[i] += image.skipped
        except Exception as error:  # reported, never hidden
            errors.append(f"sensor {i}: {type(error).__name__}: {error}")

    consumers = [threading.Thread(target=consume, args=(i,)) for i in range(count)]
    for thread in consumers:
        thread.start()
    # Every stream has started its sensor before the first pulse.
    while not all(corvane_sim.stats(address(i))["acquiring"] for i in range(count)) and not errors:
        time.sleep(0.01)
    pacer = TriggerPacer([address(i) for i in range(count)], args.rate)
    if args.pace == "trigger":
        pacer.start()
    probe = Probe()
    probe.start()

    rss: List[int] = []
    limit = args.rss_limit_mb * 2**20
    warm_up_end = time.perf_counter() + WARM_UP_S
    while time.perf_counter() < warm_up_end and process.memory_info().rss <= limit:
        time.sleep(0.05)
    with lock:
        handed_before = list(handed)
    completed_before = [cam.counters["images"] for cam in cams]
    cpu_before = thread_cpu(process)
    queued_before = run_queue_waits()
    probe.late.clear()
    started = time.perf_counter()
    times_before = process.cpu_times()
    faults_before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    # Consumers that fall behind an unbounded store take all memory: the
    # window ends early instead (the machine is shared).
    over_limit = process.memory_info().rss > limit
    while not over_limit and time.perf_counter() - started < args.seconds:
        time.sleep(0.05)
        rss.append(process.memory_info().rss)
        over_limit = rss[-1] > limit
    window = time.perf_counter() - started
    with lock:
        handed_window = [h - b for h, b in zip(handed, handed_before)]
        skipped_total = list(skipped)
    completed_window = [cam.counters["images"] - b for cam, b in zip(cams, completed_before)]
    # Who fell behind: the virtual sensors (profiles paced, not yet sent)
    # or the consumers (images complete, not yet handed out).
    sims = [corvane_sim.stats(address(i)) for i in range(count)]
    sensor_behind = [s["trigger_pulses"] - s["profiles_delivered"] for s in sims]
    times_after = process.cpu_times()
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults_before
    cpu_after = thread_cpu(process)
    queued_after = run_queue_waits()
    late = sorted(probe.late)
    probe.running = False

    if args.pace == "trigger":
        pacer.stop()
    stored_at_stop = []
    for cam in cams:
        stored_at_stop.append(cam.counters["stored"])
        cam.stop()
    for thread in consumers:
        thread.join()
    time.sleep(0.2)  # the last packets' callbacks
    lost = []
    dropped = []
    for i, cam in enumerate(cams):
        counters = cam.counters
        sim = corvane_sim.stats(address(i))
        lost.append(sim["images_delivered"] - counters["images"] + counters["packets_dropped"])
        dropped.append(counters["dropped"])
    for cam in cams:
        cam.close()
    folder.cleanup()

    if pacer.native is not None:
        native["pacer"] = pacer.native
    ids = {value: name for name, value in native.items()}
    used = {tid: cpu_after[tid] - cpu_before.get(tid, 0.0) for tid in cpu_after}
    consumer_cpu = [used.get(native[f"consumer{i}"], 0.0) / window for i in range(count)]
    pacer_cpu = used.get(native.get("pacer", -1), 0.0) / window
    other = [u / window for tid, u in used.items() if tid not in ids]
    queued = {tid: (q - queued_before.get(tid, 0.0)) / window for tid, q in queued_after.items()}
    queued_consumers = [queued.get(native[f"consumer{i}"], 0.0) for i in range(count)]
    busiest = max((tid for tid in used if tid not in ids), key=lambda tid: used[tid], default=None)
    total_cpu = ((times_after.user + times_after.system) - (times_before.user + times_before.system)) / window
    result = {
        "sensors": count, "seconds": window, "rate_goal": args.rate if args.pace == "trigger" else 0,
        "profiles": args.profiles, "width": args.width, "pace": args.pace,
        "rate_per_sensor": [h * args.profiles / window for h in handed_window],
        "completed_per_sensor": [c * args.profiles / window for c in completed_window],
        "sensor_behind_profiles": max(sensor_behind) if args.pace == "trigger" else 0,
        "skipped": sum(skipped_total), "lost": sum(lost), "dropped": sum(dropped),
        "stored_at_stop": stored_at_stop, "errors": errors, "over_limit": over_limit,
        "peak_rss_mb": peak_resident_mb(),
        "max_sampled_rss_mb": max(rss) / 2**20 if rss else 0.0,
        "rss_first_last_mb": [rss[0] / 2**20, rss[-1] / 2**20] if rss else [0.0, 0.0],
        "cpu_total": total_cpu,
        "cpu_system": (times_after.system - times_before.system) / window,
        "faulted_gb_s": faults * resource.getpagesize() / window / 1e9, "cpu_consumer_mean": statistics.mean(consumer_cpu),
        "cpu_consumer_max": max(consumer_cpu), "cpu_pacer": pacer_cpu,
        "cpu_other": sum(other), "cpu_other_busiest": max(other) if other else 0.0,
        "other_threads": len(other),
        "queued_consumer_mean": statistics.mean(queued_consumers),
        "queued_busiest_rest": queued.get(busiest, 0.0) if busiest is not None else 0.0,
        "gil_late_median_ms": 1e3 * late[len(late) // 2] if late else 0.0,
        "gil_late_p90_ms": 1e3 * late[int(len(late) * 0.9)] if late else 0.0,
        "copied_gb_s": sum(handed_window) * args.profiles * args.width * 2 / window / 1e9,
    }
    report.write(json.dumps(result) + "\n")
    report.flush()
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sensors", default="1,2,4,8,16", help="counts of sensors, comma-separated")
    parser.add_argument("--seconds", type=float, default=10.0, help="measured window per count")
    parser.add_argument("--rate", type=int, default=305_000, help="profiles/s per sensor (trigger pace)")
    parser.add_argument("--profiles", type=int, default=1000, help="profiles per image")
    parser.add_argument("--width", type=int, default=2048)
    parser.add_argument("--type", default="profile", choices=("profile", "zmap"))
    parser.add_argument("--pace", default="trigger", choices=("trigger", "free"))
    parser.add_argument("--max-images", type=int, default=None,
                        help="Sensor's max_images: a store bound (the oldest skipped beyond it)")
    parser.add_argument("--rss-limit-mb", type=int, default=3000,
                        help="end a window early once resident memory passes this")
    parser.add_argument("--log-to-stdout", action="store_true",
                        help="diagnosis: leave the bridge's log on standard output, not in logging")
    parser.add_argument("--python-sink", action="store_true",
                        help="comparison: every log line through the Python sink, also those "
                             "logging drops (as before the sinks in C)")
    parser.add_argument("--no-bandwidth", action="store_true", help="skip the memory bandwidth line")
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        child(args)
        return

    counts = [int(part) for part in args.sensors.split(",")]
    load = os.getloadavg()
    print(f"{os.cpu_count()} cores, load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; "
          f"{args.type} {args.width} x {args.profiles} per image, pace {args.pace}"
          + (f" {args.rate:,} profiles/s per sensor" if args.pace == "trigger" else "")
          + f", {args.seconds:g} s per count"
          + ("" if args.max_images is None else f", max_images={args.max_images}")
          + (", bridge log on standard output" if args.log_to_stdout else "")
          + (", every log line through the Python sink" if args.python_sink else ""))
    if not args.no_bandwidth:
        print("memory bandwidth (numpy copy, GB/s): " + ", ".join(
            f"{n} thread{'s' if n > 1 else ''} {copy_bandwidth(n):.1f}" for n in (1, 2, 4, 8)))
    header = (f"{'sensors':>7} {'per sensor k/s':>17} {'all M/s':>8} {'completed k/s':>15}"
              f" {'sensor behind':>13} {'copied GB/s':>11} {'lost':>5}"
              f" {'skipped':>7} {'left':>5} {'peak RSS MB':>11} {'CPU total':>9} {'consumer':>9}"
              f" {'rest':>6} {'busiest rest':>12} {'queued':>11} {'system':>6} {'faulted GB/s':>12}"
              f" {'GIL wait ms':>11}")
    print(header)
    failed = False
    for count in counts:
        command = [sys.executable, __file__, "--child", str(count), "--seconds", str(args.seconds),
                   "--rate", str(args.rate), "--profiles", str(args.profiles), "--width",
                   str(args.width), "--type", args.type, "--pace", args.pace]
        command += ["--rss-limit-mb", str(args.rss_limit_mb)]
        if args.log_to_stdout:
            command.append("--log-to-stdout")
        if args.python_sink:
            command.append("--python-sink")
        if args.max_images is not None:
            command += ["--max-images", str(args.max_images)]
        done = subprocess.run(command, stdout=subprocess.PIPE, text=True)
        lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
        if done.returncode != 0 or not lines:
            print(f"{count:>7} failed (exit {done.returncode})")
            failed = True
            continue
        r = json.loads(lines[-1])
        rates = r["rate_per_sensor"]
        made = r["completed_per_sensor"]
        print(f"{count:>7} {min(rates) / 1e3:>8.0f}-{max(rates) / 1e3:<8.0f} {sum(rates) / 1e6:>8.2f}"
              f" {min(made) / 1e3:>7.0f}-{max(made) / 1e3:<7.0f} {r['sensor_behind_profiles']:>13,}"
              f" {r['copied_gb_s']:>11.1f} {r['lost']:>5} {r['skipped']:>7} {max(r['stored_at_stop']):>5}"
              f" {r['peak_rss_mb']:>11.0f} {r['cpu_total']:>9.2f} {r['cpu_consumer_mean']:>9.2f}"
              f" {r['cpu_other']:>6.2f} {r['cpu_other_busiest']:>12.2f}"
              f" {r['queued_consumer_mean']:>5.2f}/{r['queued_busiest_rest']:<5.2f}"
              f" {r['cpu_system']:>6.2f}"
              f" {r['faulted_gb_s']:>12.1f}"
              f" {r['gil_late_median_ms']:>5.2f}/{r['gil_late_p90_ms']:<5.2f}")
        if r["over_limit"]:
            print(f"        resident memory passed {args.rss_limit_mb} MB ({r['seconds']:.1f} s into the"
                  " window): the consumers fell behind; the run ended there")
        for error in r["errors"]:
            print(f"        {error}")
    print("per sensor: the slowest and fastest consumer's profiles/s handed out; all: their sum; "
          "completed: profiles/s of the images the bridge completed per sensor; sensor behind: "
          "most profiles paced but not yet sent by one virtual sensor at the end; copied: "
          "the bytes handed out; left: most images waiting in one store at the stop; CPU in cores "
          "(consumer: mean of one consumer thread; rest: all other threads, busiest: one of them; "
          "system: in the kernel); queued: share of the window a thread was runnable but "
          "waited for a core (a consumer, mean / the busiest other thread); faulted: pages "
          "faulted in (minor faults x page size); "
          "GIL wait: a 1 ms sleeper's lateness, median/90th percentile")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
