"""Ctrl-C during Sensor.grab and Sensor.stream: KeyboardInterrupt at once,
the acquisition stopped, the object open and able to grab again. Each case
in a child interpreter; the signal goes once the child's wait is running (the
bridge counts it)."""
import json
import sys
import time

import pytest

from child_support import Child

PROMPT_S = 2.0  # a generous bound; the wait runs in 50 ms slices (sought: 0.2 s)

CHILD = r"""
import ctypes, json, os, sys, threading, time
import corvane, corvane_sim
from corvane_tools import Sensor

stalled, good, how = sys.argv[1:4]
counters = corvane._export("veltrane_sensor_get_counters")

def say(**facts):
    os.write(1, ("\nFACTS " + json.dumps(facts) + "\n").encode())

cam = Sensor("10.141.0.1", params=stalled, profiles=20)
cam.open()

def tell_when_waiting():
    state = corvane._SensorCounters()
    state.size = ctypes.sizeof(state)
    while True:
        counters(cam._sensor, ctypes.byref(state))
        if state.waits_running:
            say(waiting=True)
            return
        time.sleep(0.001)

threading.Thread(target=tell_when_waiting, daemon=True).start()
try:
    if how == "grab":
        cam.grab(timeout=None)
    else:
        for image in cam.stream(timeout=None):
            pass
except KeyboardInterrupt:
    caught = time.monotonic()
    say(caught=caught, acquiring=corvane_sim.stats("10.141.0.1")["acquiring"], open=cam.is_open,
        exits=sum(e.startswith("SR_API_Exit(") for e in corvane_sim.journal()))
cam.params = good
image = cam.grab(timeout=60)
say(grabbed=list(image.shape))
cam.close()
"""


@pytest.mark.parametrize("how", ["grab", "stream"])
def test_ctrl_c_ends_the_wait_at_once_and_the_sensor_grabs_again(tmp_path, how):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    (tmp_path / "stalled.toml").write_text('[trigger]\nmode = "external"\n')
    (tmp_path / "good.toml").write_text("[acquisition]\nprofile_rate = 0\n[roi]\nwidth = 64\n")
    child = Child([sys.executable, str(script), str(tmp_path / "stalled.toml"),
                   str(tmp_path / "good.toml"), how])
    child.wait_for("FACTS {\"waiting\"")
    sent = time.monotonic()
    child.interrupt()
    assert child.finish() == 0, child.stderr
    facts = [json.loads(line[6:]) for line in child.output.splitlines() if line.startswith("FACTS ")]
    waiting, interrupted, after = facts
    latency = interrupted.pop("caught") - sent
    print(f"Ctrl-C in {how}: KeyboardInterrupt after {latency * 1000:.1f} ms")
    assert latency < PROMPT_S
    assert interrupted == {"acquiring": False, "open": True, "exits": 0}
    assert after == {"grabbed": [20, 64]}
    assert "Traceback" not in child.stderr
