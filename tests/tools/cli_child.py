"""Child-script code for the command's tests: runs `corvane_tools.cli.main`
with the command line after the script's name, and tells on standard output
(`WAITING n`, once per n) when the command's Sensor waits for the image after
the n-th it was handed, counted by the bridge (so the wait has begun); then
calls on_wait(n) when the script defines it."""

WATCH = r'''
import ctypes, os, sys, threading, time
import corvane
from corvane_tools import cli, sensor as _sensor_module

_cams = []
_enter = _sensor_module.Sensor.__enter__

def _noting_enter(self):
    _cams.append(self)
    return _enter(self)

_sensor_module.Sensor.__enter__ = _noting_enter
_counters = corvane._export("veltrane_sensor_get_counters")

def _watch():
    state = corvane._SensorCounters()
    state.size = ctypes.sizeof(state)
    told = set()
    while True:
        time.sleep(0.001)
        if not _cams:
            continue
        cam = _cams[0]
        before = cam._handed_out
        try:
            with cam._using() as handle:  # close() waits for this
                _counters(handle, ctypes.byref(state))
        except Exception:
            continue
        # Read around the count: a wait counted after the claim of image n is the next one.
        if state.waits_running and cam._handed_out == before and before not in told:
            told.add(before)
            os.write(1, ("\nWAITING %d\n" % before).encode())
            if "on_wait" in globals():
                on_wait(before)

threading.Thread(target=_watch, daemon=True).start()
'''
