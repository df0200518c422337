"""A sensor that goes away mid-acquisition, through the tools: the point-cloud
wait ends at its next step and a reconnect acquires again; `corvane acquire`
fails with one clear line and status 1.

Each case runs in a child process; a thread of it pulls the sensor
(corvane_sim.set_present(address, False)) once the bridge has logged that
the wait began."""

import json
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from child_support import GUARD_S, LOG_TO_FILE  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from cli_child import WATCH  # noqa: E402

STALLED = "[trigger]\nmode = \"external\"\n"  # no pulse comes: the wait goes on

CHILD = LOG_TO_FILE + r"""
import json, sys, threading
import corvane, corvane_sim

def say(**facts):
    print("FACTS " + json.dumps(facts), file=sys.stderr, flush=True)

def journal(prefix):
    return sum(entry.startswith(prefix + "(") for entry in corvane_sim.journal())

def pull_once_logged(text, address):
    def pull():
        logged(text)
        corvane_sim.set_present(address, False)
    puller = threading.Thread(target=pull, daemon=True)
    puller.start()
    return puller
"""

POINT_CLOUD = CHILD + r"""
from corvane_tools import POINT_CLOUD, acquire_point_cloud, read_point_cloud_file

stalled, normal, base = sys.argv[1:4]
address = "10.93.0.1"
corvane_sim.reset()
sensor = corvane.SmartRay("cam1", ip_addr=address)
sensor.connect()
sensor.prepare_acquisition(stalled, 40, POINT_CLOUD)
corvane_sim.clear_journal()
puller = pull_once_logged("Profile packet size: 0\n\n.", address)
try:
    acquire_point_cloud(sensor, base, timeout_ms=60000, step_ms=20)
except corvane.SmartRayFatalError as error:
    say(ended=str(error), exits=journal("SR_API_Exit"), stops=journal("SR_API_StopAcquisition"))
puller.join()
corvane_sim.set_present(address, True)
sensor.connect()
path = acquire_point_cloud(sensor, base, config_file=normal, profile_count=40, step_ms=20)
say(points=len(read_point_cloud_file(path)) > 0, exits=journal("SR_API_Exit"))
"""


def run(tmp_path, code, *args):
    script = tmp_path / "child.py"
    script.write_text(code)
    log = tmp_path / "bridge.log"
    result = subprocess.run([sys.executable, str(script), str(log), *map(str, args)],
                            capture_output=True, text=True, timeout=GUARD_S, cwd=tmp_path)
    facts = [json.loads(line[6:]) for line in result.stderr.splitlines()
             if line.startswith("FACTS ")]
    return result, facts, log.read_text()


def test_the_point_cloud_wait_ends_when_the_sensor_goes_away(tmp_path):
    (tmp_path / "stalled.toml").write_text(STALLED)
    (tmp_path / "normal.toml").write_text("")
    result, facts, log = run(tmp_path, POINT_CLOUD, tmp_path / "stalled.toml",
                             tmp_path / "normal.toml", tmp_path / "cloud")
    assert result.returncode == 0, result.stderr
    # Ended without a report; the tools still stop the acquisition.
    assert facts == [{"ended": "ENDED: Sensor connection lost!", "exits": 0, "stops": 1},
                     {"points": True, "exits": 0}]
    assert "FATAL" not in log and "timeout" not in log


ACQUIRE = CHILD + WATCH + r"""
def on_wait(handed):
    corvane_sim.set_present("10.93.0.2", False)

status = cli.main(["acquire", "--verbose", "--params", "stalled.toml", "--address", "10.93.0.2",
                   "--profiles", "20", "--images", "2", "--out", "run", "--timeout", "60000"])
say(status=status, exits=journal("SR_API_Exit"))
"""


def test_acquire_fails_with_one_clear_line_when_the_sensor_goes_away(tmp_path):
    (tmp_path / "stalled.toml").write_text(STALLED)
    result, facts, log = run(tmp_path, ACQUIRE)
    assert result.returncode == 0, result.stderr
    # Exit 1; the command's own clean-up shut SR_API down once (its last object went).
    assert facts == [{"status": 1, "exits": 1}]
    errors = [line for line in result.stderr.splitlines() if not line.startswith("FACTS ")]
    assert len(errors) == 1 and errors[0].startswith(
        "corvane: error: waiting for an image failed: status 1448345605: ")
    assert "connection" in errors[0].lower()
    assert "FATAL" not in log
    assert list((tmp_path / "run").iterdir()) == []
