"""A point cloud that does not fit on the disk: the tools and the command raise
OSError with the errno of the failed write, and the partial file cannot pass
for a whole one.  Each case runs in a child process: a file size limit, a
full file system and the signal they raise must not reach the test run."""
import errno
import os
import shutil
import subprocess
import sys
import uuid

import pytest

LIMIT = 8192  # bytes: the header fits, the points do not

# Runs acquire_point_cloud with a point cloud of 20,000 points into BASE,
# optionally under a file size limit, and prints what came out.
ACQUIRE = """
import os, resource, signal, sys, threading, time
import numpy as np
import corvane, corvane_sim
from corvane_tools.pointcloud import POINT_CLOUD, acquire_point_cloud

base, limit, params = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if limit:
    # Past the limit a write fails with EFBIG, once SIGXFSZ is ignored.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
address = "10.78.0.1"
sensor = corvane.SmartRay("disk", ip_addr=address)
sensor.connect()
sensor.prepare_acquisition(params, 1, POINT_CLOUD)
outcome = {}

def run():
    try:
        outcome["path"] = acquire_point_cloud(sensor, base, timeout_ms=60000, step_ms=5)
    except OSError as error:
        outcome["error"] = error

thread = threading.Thread(target=run)
thread.start()
deadline = time.monotonic() + 60
while not corvane_sim.stats(address)["acquiring"] and time.monotonic() < deadline:
    time.sleep(0.005)
points = np.tile(np.array([[1.5, 2.5, 3.5]], np.float32), (20000, 1))
corvane_sim.deliver_point_cloud(address, points, 1)
thread.join(60)
error = outcome.get("error")
print("RESULT", None if error is None else (type(error).__name__, error.errno, error.filename),
      str(error) if error is not None else outcome.get("path"))
print("ACQUIRING", corvane_sim.stats(address)["acquiring"])
sensor.disconnect()
"""


@pytest.fixture
def params(tmp_path):
    path = tmp_path / "external.toml"
    path.write_text('[trigger]\nmode = "external"\n')
    return path


def acquire(python, tmp_path, base, limit, params):
    script = tmp_path / "acquire.py"
    script.write_text(ACQUIRE)
    result = python([script, base, limit, params], tmp_path)
    assert result.returncode == 0, result.stderr
    lines = {line.split(" ", 1)[0]: line.split(" ", 1)[1] for line in result.stdout.splitlines()
             if line.startswith(("RESULT ", "ACQUIRING "))}
    return lines, result.stdout


def check_not_whole(lines, out, base, error_number):
    text_file = f"{base}_1.txt"
    assert lines["RESULT"].startswith(f"('OSError', {error_number}, {text_file!r})"), lines
    assert "not written whole" in lines["RESULT"]
    assert "--- Saving Point Cloud data to file... Failed!" in out
    assert lines["ACQUIRING"] == "False"  # stopped after the failed save
    # Nothing truncated under the file's own name; the part that was written
    # is kept under a name that says so.
    assert not os.path.exists(text_file)
    partial = text_file + ".partial"
    assert os.path.isfile(partial) and f"{partial!r}" in lines["RESULT"]
    return os.path.getsize(partial)


def test_a_file_size_limit_raises_efbig_and_keeps_the_partial_file(python, tmp_path, params):
    base = tmp_path / "cloud"
    lines, out = acquire(python, tmp_path, base, LIMIT, params)
    assert check_not_whole(lines, out, str(base), errno.EFBIG) <= LIMIT


def test_without_a_limit_the_same_cloud_is_saved_whole(python, tmp_path, params):
    # The comparison case: the same child, no limit.
    base = tmp_path / "cloud"
    lines, _ = acquire(python, tmp_path, base, 0, params)
    assert lines["RESULT"] == f"None {base}_1.txt"
    assert os.path.getsize(f"{base}_1.txt") > 20000 * 40
    assert not os.path.exists(f"{base}_1.txt.partial")


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 64 KiB tmpfs, where the machine lets this process mount one."""
    mount = shutil.which("mount")
    if mount is None or not hasattr(os, "geteuid") or os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root and mount(8)")
    point = tmp_path / f"small-{uuid.uuid4().hex[:8]}"
    point.mkdir()
    made = subprocess.run([mount, "-t", "tmpfs", "-o", "size=64k,mode=0777", "tmpfs", str(point)],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {made.stderr.strip()}")
    try:
        yield point
    finally:
        subprocess.run(["umount", str(point)], check=True)


def test_a_full_file_system_raises_enospc_and_keeps_the_partial_file(python, tmp_path, params,
                                                                     small_tmpfs):
    base = small_tmpfs / "cloud"
    lines, out = acquire(python, tmp_path, base, 0, params)
    check_not_whole(lines, out, str(base), errno.ENOSPC)


def test_the_command_fails_with_the_file_size_error(python, tmp_path):
    # `corvane pointcloud` under a file size limit: status 1, one line that
    # names the error and the file.
    wrapper = (
        "import resource, runpy, signal, sys\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        f"resource.setrlimit(resource.RLIMIT_FSIZE, ({LIMIT}, {LIMIT}))\n"
        "sys.argv = ['corvane'] + sys.argv[1:]\n"
        "runpy.run_module('corvane_tools.cli', run_name='__main__')\n")
    result = python(["-c", wrapper, "pointcloud", "--profiles", 40, "--out", "pc"], tmp_path)
    assert result.returncode == 1, (result.stdout, result.stderr)
    message = result.stderr.strip().splitlines()
    assert len(message) == 1
    assert message[0].startswith("corvane: error: " + os.strerror(errno.EFBIG)), message
    assert "pc/point_cloud_1.txt" in message[0]
    assert not (tmp_path / "pc" / "point_cloud_1.txt").exists()
    assert (tmp_path / "pc" / "point_cloud_1.txt.partial").is_file()
