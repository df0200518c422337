"""`corvane record` and `corvane info PATH` in child processes: a recording
of a replayed one holds its images; Ctrl-C (exit 130), SIGTERM (143), kill -9,
a file-size limit and a full file system each leave a recording readable up to its last
whole image, and both commands say it was cut short; wrong folders are
refused with one line."""

import os
import pathlib
import resource
import shutil
import signal
import subprocess
import sys

import numpy as np
import pytest

from corvane_tools.recording import IMAGES_DTYPE, Recording

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "sim"))
from child_support import Child  # noqa: E402
from recording_support import random_planes, replay_set, write_recording  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from cli_child import WATCH  # noqa: E402

P, W, N = 20, 64, 3
GUARD_S = 120  # hang guard only
IMAGE_BYTES = P * W * 2


def source(tmp_path, loop=False):
    """A parameter set replaying N random ZMap images with intensity."""
    planes = random_planes(11, N, P, W, seed=4)
    write_recording(tmp_path / "source", 11, planes, resolutions=[(0.01, 0.05)] * N)
    params = tmp_path / "source.toml"
    params.write_text(replay_set(11, P, W, source="source", loop=loop))
    return params, planes


def record_args(params, *more):
    return ["record", "--params", params, "--type", "zmap", "--profiles", P, "--out", "rec",
            "--timeout", 60000, *more]


def corvane(env, cwd, *args, **kw):
    return subprocess.run([sys.executable, "-m", "corvane_tools", *map(str, args)], cwd=cwd,
                          env=env, capture_output=True, text=True, timeout=GUARD_S, **kw)


def watched(env, cwd, *args):
    script = pathlib.Path(cwd) / "command.py"
    script.write_text(WATCH + "\nsys.exit(cli.main(sys.argv[1:]))\n")
    return Child([sys.executable, str(script), *map(str, args)], cwd=cwd, env=env)


def assert_holds(folder, planes, images):
    with Recording(folder) as rec:
        assert len(rec) == images
        assert np.array_equal(rec.heights, planes["heights"][:images])
        assert np.array_equal(rec.intensity, planes["intensity"][:images])


def test_record_writes_the_images_and_info_describes_them(tmp_path, child_environment):
    params, planes = source(tmp_path)
    done = corvane(child_environment, tmp_path, *record_args(params, "--images", N))
    assert done.returncode == 0, done.stderr
    assert "recording written  rec" in done.stdout
    assert f"{N} zmap images of {P} profiles x {W} values" in done.stdout
    assert done.stdout.rstrip().endswith("status             complete")
    assert_holds(tmp_path / "rec", planes, N)
    info = corvane(child_environment, tmp_path, "info", "rec")
    assert info.returncode == 0, info.stderr
    lines = dict(line.split(None, 1) for line in info.stdout.splitlines()
                 if line.split()[0] in ("images", "type", "planes", "size", "status"))
    total = N * (2 * IMAGE_BYTES + IMAGES_DTYPE.itemsize)
    assert lines == {"images": f"{N} zmap images of {P} profiles x {W} values",
                     "type": "image data type 11", "planes": "heights, intensity",
                     "size": f"{total / 1e3:.1f} kB ({total} bytes)", "status": "complete"}
    assert "time span" in info.stdout and " UTC to " in info.stdout


# signal, exit status, the last line on standard error, the recording's reason
SIGNALS = [(signal.SIGINT, 130, "corvane: interrupted; saved before it: rec", "interrupted (Ctrl-C)"),
           (signal.SIGTERM, 143, "corvane: terminated; saved before it: rec", "terminated (SIGTERM)")]


@pytest.mark.parametrize("ending", ["Ctrl-C", "SIGTERM", "kill -9"])
def test_a_recording_ended_by_a_signal_or_a_kill_is_readable_and_said_to_be_cut_short(
        tmp_path, child_environment, ending):
    params, planes = source(tmp_path)  # N images, then nothing: the command waits on
    child = watched(child_environment, tmp_path, *record_args(params))
    child.wait_for(f"WAITING {N}")  # the N images handed out and written
    if ending != "kill -9":
        number, status, last_line, why = SIGNALS[ending == "SIGTERM"]
        child.process.send_signal(number)
        assert child.finish() == status, child.stderr
        assert child.stderr.splitlines()[-1] == last_line
        assert f"status             cut short: {why}" in child.output
        assert "Traceback" not in child.stderr
    else:
        child.process.send_signal(signal.SIGKILL)
        assert child.finish() == -signal.SIGKILL
        why = "the recorder did not close it"
    assert_holds(tmp_path / "rec", planes, N)
    info = corvane(child_environment, tmp_path, "info", "rec")
    assert info.returncode == 0, info.stderr
    assert f"cut short: {why}" in info.stdout and f"({N} images)" in info.stdout


def _limit_file_size(limit):
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write then fails with EFBIG
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def test_a_file_size_limit_cuts_the_recording_short_after_its_last_whole_image(
        tmp_path, child_environment):
    params, planes = source(tmp_path, loop=True)
    limit = 128 + int(4.5 * IMAGE_BYTES)  # the fifth image's planes do not fit
    done = corvane(child_environment, tmp_path, *record_args(params, "--images", 10),
                   preexec_fn=_limit_file_size(limit))
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stderr.strip() == ("corvane: error: writing the recording failed: File too large; "
                                   "it was cut short and stays readable up to its last whole image")
    assert "cut short: failed: File too large" in done.stdout
    with Recording(tmp_path / "rec") as rec:
        assert rec.partial_bytes == 0  # the part of the fifth was dropped
        assert len(rec) == 4
        assert np.array_equal(rec.heights, np.concatenate([planes["heights"]] * 2)[:4])
    info = corvane(child_environment, tmp_path, "info", "rec")
    assert "cut short: failed: File too large; readable up to its last whole image (4 images)" \
        in info.stdout


FULL_DISK = r"""
mount -t tmpfs -o size={size} corvane-test "{mount}" || exit 77
cd "{mount}" || exit 1
"{python}" -m corvane_tools record --params "{params}" --type zmap --profiles {P} --out rec --images 50 --timeout 60000
echo "RECORD EXIT $?"
"{python}" -m corvane_tools info rec
"{python}" -c "from corvane_tools.recording import Recording; r = Recording('rec'); import numpy, sys; numpy.save(sys.argv[1], r.heights)" "{saved}"
"""


def test_a_full_file_system_cuts_the_recording_short_after_its_last_whole_image(
        tmp_path, child_environment):
    # A small tmpfs of its own, mounted in a private mount namespace (as root).
    unshare = shutil.which("unshare")
    if os.geteuid() != 0 or unshare is None or subprocess.run(
            [unshare, "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("needs root and unshare --mount for a file system of its own")
    params, planes = source(tmp_path, loop=True)
    (tmp_path / "mnt").mkdir()
    script = FULL_DISK.format(size=160 * 1024, mount=tmp_path / "mnt", python=sys.executable,
                              params=params, P=P, saved=tmp_path / "saved.npy")
    done = subprocess.run([unshare, "--mount", "sh", "-c", script], capture_output=True, text=True,
                          timeout=GUARD_S, env=child_environment)
    if done.returncode == 77:
        pytest.skip(f"no tmpfs could be mounted: {done.stderr.strip()}")
    assert "RECORD EXIT 1" in done.stdout, done.stdout + done.stderr
    assert "writing the recording failed: No space left on device" in done.stderr
    assert "cut short: failed: No space left on device; readable up to its last whole image" \
        in done.stdout.split("RECORD EXIT 1")[1]
    kept = np.load(tmp_path / "saved.npy")
    assert 1 <= len(kept) < 50
    expected = np.concatenate([planes["heights"]] * 17)[:len(kept)]
    assert np.array_equal(kept, expected)


def test_info_of_a_folder_that_is_no_recording_says_why_in_one_line(tmp_path, child_environment):
    params, _ = source(tmp_path)
    (tmp_path / "empty").mkdir()
    (tmp_path / "broken").mkdir()
    (tmp_path / "broken" / "manifest.json").write_text("{")
    for path, words in (("nothing", "it is not a folder"), ("empty", "manifest.json is missing"),
                        ("broken", "manifest.json does not parse")):
        done = corvane(child_environment, tmp_path, "info", path)
        assert done.returncode == 1 and done.stdout == ""
        assert done.stderr.startswith(f"corvane: error: recording '{path}': {words}")
        assert len(done.stderr.splitlines()) == 1


def test_record_into_a_folder_in_use_changes_nothing(tmp_path, child_environment):
    params, _ = source(tmp_path)
    (tmp_path / "rec").mkdir()
    (tmp_path / "rec" / "notes.txt").write_text("keep")
    done = corvane(child_environment, tmp_path, *record_args(params, "--images", 1))
    assert done.returncode == 1
    assert done.stderr == ("corvane: error: 'rec' exists and is not an empty folder: a recording "
                           "goes into a new one\n")
    assert [p.name for p in (tmp_path / "rec").iterdir()] == ["notes.txt"]
    (tmp_path / "afile").write_text("keep")
    below_a_file = corvane(child_environment, tmp_path, "record", "--params", params,
                           "--profiles", P, "--images", 1, "--out", "afile/rec")
    assert below_a_file.returncode == 1 and below_a_file.stderr.startswith(
        "corvane: error: writing the recording into 'afile/rec' failed: Not a directory")
    assert below_a_file.stderr.rstrip().endswith("nothing readable was written")
    assert (tmp_path / "afile").read_text() == "keep"
    missing = corvane(child_environment, tmp_path, "record", "--images", 1)
    assert missing.returncode == 2 and "--out" in missing.stderr
