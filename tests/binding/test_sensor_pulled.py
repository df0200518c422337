"""A sensor that goes away mid-acquisition (corvane_sim.set_present(address,
False), a pulled cable): a running wait_for_acquisition ends at its next step
with the connection-lost ending, nothing hangs or crashes, and once the
sensor is back a new connect acquires again.

Each case runs in a child interpreter (a hang stays there); a thread of the
child pulls the sensor once the bridge has logged that the wait began."""

import json
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from child_support import GUARD_S, LOG_TO_FILE  # noqa: E402

PULLED_MID_WAIT = LOG_TO_FILE + r"""
import json, sys, threading
import corvane, corvane_sim

def say(**facts):
    print("FACTS " + json.dumps(facts), file=sys.stderr, flush=True)

def journal(prefix):
    return sum(entry.startswith(prefix + "(") for entry in corvane_sim.journal())

where, params = sys.argv[1:3]
address = "10.92.0.1"
corvane_sim.reset()
sensor = corvane.SmartRay("cam1", ip_addr=address)
sensor.connect()
sensor.prepare_acquisition(params, 8)
sensor.start_acquisition()   # images arrive; the wait wants more than ever will
ended = []

def wait():
    try:
        sensor.wait_for_acquisition(1000000, 60000, 50)
    except corvane.SmartRayFatalError as error:
        ended.append(str(error))

def pull():
    logged("Waiting for acquisition of 1000000 image(s)")
    corvane_sim.set_present(address, False)

puller = threading.Thread(target=pull)
puller.start()
if where == "main thread":
    wait()
else:
    waiter = threading.Thread(target=wait)
    waiter.start()
    waiter.join()
puller.join()
stats = corvane_sim.stats(address)
say(ended=ended, exits=journal("SR_API_Exit"), connected=stats["connected"],
    acquiring=stats["acquiring"])

# The stop succeeds (nothing to stop); a connect fails while the sensor is away.
sensor.stop_acquisition()
try:
    sensor.connect(2)
    away = "connected"
except corvane.SmartRayException as error:
    away = error.error_code
corvane_sim.set_present(address, True)
sensor.connect()
sensor.clear_image_data_cache()
sensor.start_acquisition()
sensor.wait_for_acquisition(1, 15000, 20)
shape = sensor.fetch_image().shape
sensor.stop_acquisition()
sensor.disconnect()
say(away=away, shape=list(shape), exits=journal("SR_API_Exit"))
"""


@pytest.mark.parametrize("where", ["main thread", "another thread"])
def test_a_wait_ends_when_its_sensor_goes_away_and_a_reconnect_acquires(tmp_path, where):
    script = tmp_path / "child.py"
    script.write_text(PULLED_MID_WAIT)
    params = tmp_path / "defaults.toml"
    params.write_text("")
    log = tmp_path / "bridge.log"
    result = subprocess.run([sys.executable, str(script), str(log), where, str(params)],
                            capture_output=True, text=True, timeout=GUARD_S)
    assert result.returncode == 0, result.stderr
    facts = [json.loads(line[6:]) for line in result.stderr.splitlines()
             if line.startswith("FACTS ")]
    assert facts == [
        # Ended as a lost connection, before its time-out: no fatal report.
        {"ended": ["ENDED: Sensor connection lost!"], "exits": 0, "connected": False,
         "acquiring": False},
        # -4: SR_API's status for a sensor that does not answer.
        {"away": -4, "shape": [8, 2048], "exits": 0},
    ]
    text = log.read_text()
    assert "FATAL" not in text and "timeout" not in text
