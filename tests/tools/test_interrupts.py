"""Ctrl-C in the tools' waits: acquire_point_cloud raises KeyboardInterrupt at
once and leaves SR_API usable; `corvane acquire` and `corvane pointcloud` exit
with 130 at once and name the files saved before the signal.

Each case runs in a child process; the signal is sent once the child's wait
has begun, as the bridge's log shows it."""

import json
import pathlib
import sys
import textwrap
import time

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "sim"))
from child_support import Child  # noqa: E402
from recording_support import random_planes, replay_set, write_recording  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from cli_child import WATCH  # noqa: E402

PROMPT_S = 5  # generous bound for "at once" (sought: 0.5 s); the waits would last 60 s
WAIT_MS = 60000
# No trigger pulse ever comes: an acquisition that delivers nothing.
STALLED = "[trigger]\nmode = \"external\"\n"


def facts(child):
    return [json.loads(line[6:]) for line in child.output.splitlines() if line.startswith("FACTS ")]


POINT_CLOUD_WAIT = r"""
import json, os, sys
import corvane, corvane_sim
from corvane_tools import POINT_CLOUD, acquire_point_cloud, read_point_cloud_file

def journal(prefix):
    return sum(entry.startswith(prefix + "(") for entry in corvane_sim.journal())

def say(**facts):
    os.write(1, ("\nFACTS " + json.dumps(facts) + "\n").encode())

stalled, normal, base = sys.argv[1:4]
corvane_sim.reset()
sensor = corvane.SmartRay("cam1", ip_addr="10.91.0.1")
sensor.connect()
sensor.prepare_acquisition(stalled, 40, POINT_CLOUD)
corvane_sim.clear_journal()
try:
    acquire_point_cloud(sensor, base, timeout_ms=%d, step_ms=20)
except KeyboardInterrupt:
    say(exits=journal("SR_API_Exit"), stops=journal("SR_API_StopAcquisition"),
        file=os.path.exists(base + "_1.txt"))
path = acquire_point_cloud(sensor, base, config_file=normal, profile_count=40, step_ms=20)
say(points=len(read_point_cloud_file(path)), exits=journal("SR_API_Exit"))
""" % WAIT_MS


def test_ctrl_c_ends_the_point_cloud_wait_and_the_sensor_acquires_again(tmp_path):
    script = tmp_path / "child.py"
    script.write_text(POINT_CLOUD_WAIT)
    (tmp_path / "stalled.toml").write_text(STALLED)
    (tmp_path / "normal.toml").write_text("")
    child = Child([sys.executable, str(script), str(tmp_path / "stalled.toml"),
                   str(tmp_path / "normal.toml"), str(tmp_path / "cloud")])
    child.wait_for(".", after="Profile packet size: ")  # the wait's first step
    sent = time.monotonic()
    child.interrupt()
    child.wait_for("FACTS ")
    assert time.monotonic() - sent < PROMPT_S
    assert child.finish() == 0, child.stderr
    interrupted, after = facts(child)
    # Stopped by the tools, not by a fatal report; no file from the interrupted one.
    assert interrupted == {"exits": 0, "stops": 1, "file": False}
    assert "ERROR: Acquisition timeout" not in child.output and "FATAL" not in child.output
    assert after["points"] > 0 and after["exits"] == 0


def one_image_replay(folder, profiles=30, width=64):
    """A parameter set that delivers one ZMap image, then nothing."""
    write_recording(folder / "rec", 10, random_planes(10, 1, profiles, width))
    params = folder / "replay.toml"
    params.write_text(replay_set(10, profiles, width, loop=False))
    return params, profiles


def run_cli(child_environment, cwd, *args):
    """The command in a child that tells when its Sensor waits (cli_child)."""
    script = pathlib.Path(cwd) / "command.py"
    script.write_text(WATCH + "\nsys.exit(cli.main(sys.argv[1:]))\n")
    return Child([sys.executable, str(script), *map(str, args)], cwd=cwd, env=child_environment)


def test_acquire_exits_130_at_once_naming_the_images_saved_before(tmp_path, child_environment):
    params, profiles = one_image_replay(tmp_path)
    child = run_cli(child_environment, tmp_path, "acquire", "--verbose", "--params", params,
                    "--type", "zmap", "--profiles", profiles, "--images", 3, "--out", "run",
                    "--timeout", WAIT_MS)
    # The wait for the second image has begun: the first is saved.
    child.wait_for("WAITING 1")
    sent = time.monotonic()
    child.interrupt()
    assert child.finish() == 130, child.stderr
    assert time.monotonic() - sent < PROMPT_S
    assert child.stderr.splitlines()[-1] == (
        "corvane: interrupted; saved before it: run/zmap_001.npy, run/zmap_001.png")
    assert sorted(p.name for p in (tmp_path / "run").iterdir()) == ["zmap_001.npy", "zmap_001.png"]
    assert np.load(tmp_path / "run" / "zmap_001.npy").shape == (profiles, 64)
    assert "FATAL" not in child.output and "Traceback" not in child.stderr


@pytest.mark.parametrize("command", [("acquire", "--images", 2), ("pointcloud", "--ply")])
def test_a_command_interrupted_before_anything_was_saved_says_so(tmp_path, child_environment,
                                                                 command):
    (tmp_path / "stalled.toml").write_text(STALLED)
    child = run_cli(child_environment, tmp_path, *command, "--verbose", "--params", "stalled.toml",
                    "--profiles", 20, "--out", "run", "--timeout", WAIT_MS)
    if command[0] == "acquire":
        child.wait_for("WAITING 0")
    else:
        # The log comes line by line through the logger: the wait's dots end
        # their line only when it ends, so this is the last line before it.
        child.wait_for("Profile packet size: ")
    sent = time.monotonic()
    child.interrupt()
    assert child.finish() == 130, child.stderr
    assert time.monotonic() - sent < PROMPT_S
    assert child.stderr.splitlines()[-1] == "corvane: interrupted; nothing was saved"
    assert list((tmp_path / "run").iterdir()) == []
    assert "FATAL" not in child.output


def test_a_file_cut_by_a_failure_while_saving_is_removed_and_not_listed(tmp_path, monkeypatch):
    from corvane_tools import cli

    saved = []
    half = tmp_path / "a.npy"

    def write_and_fail():
        half.write_bytes(b"\x93NUMPY")
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        cli._saving(saved, (str(half), str(tmp_path / "a.png")), write_and_fail)
    assert saved == [] and not half.exists()
    assert cli._saving(saved, ("x", "y"), lambda: 7) == 7 and saved == ["x", "y"]


@pytest.mark.parametrize("road", ["images", "point cloud"])
def test_an_interrupt_right_after_the_start_still_stops_the_acquisition(tmp_path, road):
    # The moment between the start's return and the wait: where a Ctrl-C
    # used to leave the acquisition running (the next start then failed).
    import corvane
    import corvane_sim
    from corvane_tools.images import acquire_images
    from corvane_tools.pointcloud import POINT_CLOUD, acquire_point_cloud

    params = tmp_path / "stalled.toml"
    params.write_text(STALLED)
    sensor = corvane.SmartRay("cam1", ip_addr="10.91.0.2")
    sensor.connect()
    sensor.prepare_acquisition(str(params), 20, POINT_CLOUD if road == "point cloud" else 4)
    started = sensor.start_acquisition

    def start_then_interrupt():
        started()
        raise KeyboardInterrupt

    sensor.start_acquisition = start_then_interrupt
    with pytest.raises(KeyboardInterrupt):
        if road == "images":
            next(acquire_images(sensor, 1))
        else:
            acquire_point_cloud(sensor, tmp_path / "cloud")
    assert not corvane_sim.stats("10.91.0.2")["acquiring"]
    del sensor.start_acquisition
    sensor.start_acquisition()  # no acquisition left running
    sensor.stop_acquisition()
    sensor.disconnect()
