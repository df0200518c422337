"""The cost of the binding's calls: SmartRay.get_roi and SmartRay.fetch_image
of a 256 x 1 profile image, through the module as it is and through the old
code path (a fresh 4 KiB text buffer and a ctypes call of
veltrane_take_last_error after every call; for get_roi also its four c_int
holders, their ctypes.pointer objects and the ctypes call, which the module
no longer makes), side by side in one run; and the same ctypes calls without
any check.

The two paths run in alternating rounds; the figure of each is the median of
its rounds, in nanoseconds per call. Then the parts of get_roi one by one:
its four c_int holders, their four ctypes.pointer objects, and the bound call
with pointers made beforehand, with its argument types and without them.

    python3 bench/bench_bound_calls.py [--calls N] [--rounds R]
"""

import argparse
import ctypes
import os
import statistics
import sys
import tempfile
import timeit

import numpy as np

import corvane
import corvane_sim

WIDTH = 256
ADDRESS = "10.88.0.1"
# The bindings that the two methods call; get_full_image_size has no check.
CHECKED = ("sensor_get_roi", "sensor_get_last_image_data", "fill_profile_raw_data")


def old_failure_check():
    """The failure check as it was: a fresh buffer per call, then the take."""
    take = corvane._export("veltrane_take_last_error")
    size = corvane._FAILURE_TEXT_SIZE

    def check(result, function, arguments):
        text = ctypes.create_string_buffer(size)
        kind = take(text, size)
        if kind == corvane._VELTRANE_ERROR_NONE:
            return result
        raise corvane._failure_error(kind, text.value.decode("utf-8", "replace"))

    return check


def rebound(errcheck):
    """Copies of the module's checked bindings with another errcheck (None: none)."""
    functions = {}
    for name in CHECKED:
        binding = getattr(corvane, "_" + name)
        function = corvane._lib[name]
        function.argtypes, function.restype = binding.argtypes, binding.restype
        if errcheck is not None:
            function.errcheck = errcheck
        functions["_" + name] = function
    return functions


class Bindings:
    """Puts other bindings in the module for the duration of a `with`."""

    def __init__(self, functions):
        self.functions = functions

    def __enter__(self):
        self.saved = {name: getattr(corvane, name) for name in self.functions}
        for name, function in self.functions.items():
            setattr(corvane, name, function)

    def __exit__(self, *exc):
        for name, function in self.saved.items():
            setattr(corvane, name, function)


def old_get_roi(sensor):
    """SmartRay.get_roi as it was, through the module's binding of the moment."""
    origin_x = ctypes.c_int()
    width = ctypes.c_int()
    origin_y = ctypes.c_int()
    height = ctypes.c_int()
    corvane._sensor_get_roi(sensor._sensor, ctypes.pointer(origin_x), ctypes.pointer(width),
                            ctypes.pointer(origin_y), ctypes.pointer(height))
    return (origin_x.value, width.value, origin_y.value, height.value)


def measure(paths, call, calls, rounds):
    """Median ns per call of `call` (or of call[path]) under each path, in
    alternating rounds."""
    samples = {name: [] for name in paths}
    for _ in range(rounds):
        for name, functions in paths.items():
            function = call[name] if isinstance(call, dict) else call
            with Bindings(functions):
                samples[name].append(timeit.timeit(function, number=calls) / calls * 1e9)
    return {name: statistics.median(values) for name, values in samples.items()}


def get_roi_parts(handle, calls, rounds):
    """Median ns per call of each part of SmartRay.get_roi."""
    holders = [ctypes.c_int() for _ in range(4)]
    pointers = [ctypes.pointer(h) for h in holders]
    bound = corvane._sensor_get_roi
    untyped = corvane._lib["sensor_get_roi"]  # a function object of its own, no argtypes
    untyped.restype = ctypes.c_int32
    handle_arg = ctypes.c_void_p(handle)
    pieces = {
        "4 c_int holders": lambda: (ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int()),
        "4 ctypes.pointer": lambda: (ctypes.pointer(holders[0]), ctypes.pointer(holders[1]),
                                     ctypes.pointer(holders[2]), ctypes.pointer(holders[3])),
        "bound call": lambda: bound(handle, *pointers),
        "call, no argtypes": lambda: untyped(handle_arg, *pointers),
    }
    return {name: statistics.median(timeit.timeit(piece, number=calls) / calls * 1e9
                                    for _ in range(rounds))
            for name, piece in pieces.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=100_000, help="calls per round")
    parser.add_argument("--rounds", type=int, default=9, help="rounds per path")
    args = parser.parse_args()

    # The bridge logs on file descriptor 1: keep it off the report.
    sys.stdout.flush()
    saved_stdout = os.dup(1)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 1)
    with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as params:
        params.write('[trigger]\nmode = "external"\n')
    try:
        sensor = corvane.SmartRay("bench", ip_addr=ADDRESS)
        sensor.connect()
        sensor.prepare_acquisition(params.name, 1)
        sensor.start_acquisition()
        corvane_sim.deliver_profile_packet(ADDRESS, 1, np.arange(WIDTH, dtype=np.uint16)[None, :])
        assert sensor.fetch_image().shape == (1, WIDTH)
        paths = {"now": {}, "old check": rebound(old_failure_check()), "no check": rebound(None)}
        assert old_get_roi(sensor) == sensor.get_roi()
        roi_calls = {"now": sensor.get_roi, "old check": lambda: old_get_roi(sensor),
                     "no check": lambda: old_get_roi(sensor)}
        figures = {
            "get_roi": measure(paths, roi_calls, args.calls, args.rounds),
            f"fetch_image {WIDTH} x 1": measure(paths, sensor.fetch_image, args.calls, args.rounds),
        }
        parts = get_roi_parts(sensor._sensor, args.calls, args.rounds)
        sensor.stop_acquisition()
        sensor.disconnect()
        del sensor
    finally:
        os.unlink(params.name)
        sys.stdout.flush()
        os.dup2(saved_stdout, 1)
        os.close(saved_stdout)

    goals = {"get_roi": 0.7, f"fetch_image {WIDTH} x 1": 0.8}
    print(f"{'call':<20}{'now':>10}{'old check':>12}{'no check':>11}{'now/old':>10}{'goal':>8}")
    for call, figure in figures.items():
        ratio = figure["now"] / figure["old check"]
        print(f"{call:<20}{figure['now']:>8.0f}ns{figure['old check']:>10.0f}ns"
              f"{figure['no check']:>9.0f}ns{ratio:>10.2f}{'<= %.1f' % goals[call]:>8}"
              f"  {'met' if ratio <= goals[call] else 'NOT met'}")
    print("get_roi in parts: " + ", ".join(f"{name} {ns:.0f}ns" for name, ns in parts.items()))


if __name__ == "__main__":
    main()
