"""Replay of recordings ([scene] source): the recorded images through the
normal callbacks, in order, looping or ending; recordings that do not fit or
are broken; recordings cut short; large recordings streamed, not read at load."""

import ctypes
import json

import numpy as np
import pytest

import corvane_sim
from recording_support import META_DTYPE, PLANES, random_planes, replay_set, write_npy, write_recording
from sim_support import PATIENCE_S, address_of, by, error_text, lib, run_script

N, P, W = 3, 6, 10


def load(record, path):
    return lib.SR_API_LoadParameterSetFromFile(by(record), str(path).encode())


def replay(api, record, tmp_path, image_type, planes, loop=False, images=N, extra="packet_size = 4\n", **kw):
    write_recording(tmp_path / "rec", image_type, planes, **kw)
    (tmp_path / "replay.toml").write_text(replay_set(image_type, P, W, loop=loop, extra=extra))
    assert load(record, tmp_path / "replay.toml") == 0, error_text(-6)
    assert lib.SR_API_StartAcquisition(by(record)) == 0
    api.rx.wait_for(lambda rx: sum(p.profiles for p in rx.packets) >= images * P)
    # A message through the delivery thread comes after any packet queued before it.
    corvane_sim.send_message(address_of(record), 2, 0, 0, "sync")
    return list(api.rx.packets)


def as_images(packets, plane):
    rows = np.vstack([p.blocks[plane] for p in packets])
    return rows.reshape(-1, P, W)


@pytest.mark.parametrize("image_type", [1, 9, 3])
def test_profile_images_are_replayed_in_order_and_then_end(api, record, tmp_path, image_type):
    planes = random_planes(image_type, N, P, W, seed=image_type)
    packets = replay(api, record, tmp_path, image_type, planes)
    assert [p.profiles for p in packets] == [4, 2] * N  # the parameter set's packets
    assert {(p.kind, p.image_type, p.width) for p in packets} == {("profile", image_type, W)}
    for index, name in enumerate(["heights", "intensity", "laser_line_thickness"]):
        got = as_images(packets, index)
        if name in planes:
            assert np.array_equal(got, planes[name]), name
        else:
            assert not got.any(), f"{name} is not carried by type {image_type}: zeros"
    stats = corvane_sim.stats(address_of(record))
    assert stats["images_delivered"] == N and stats["acquiring"]
    assert lib.SR_API_StopAcquisition(by(record)) == 0


@pytest.mark.parametrize("image_type", [10, 11, 12])
def test_zmap_images_loop_with_their_recorded_resolutions(api, record, tmp_path, image_type):
    planes = random_planes(image_type, N, P, W, seed=image_type)
    resolutions = [(0.01, 0.05), (0.02, 0.25), (0.125, 0.5)]
    packets = replay(api, record, tmp_path, image_type, planes, loop=True, images=2 * N + 1,
                     extra="", resolutions=resolutions)
    assert lib.SR_API_StopAcquisition(by(record)) == 0
    assert all(p.profiles == P and p.kind == "zmap" and p.image_type == image_type for p in packets)
    for k, packet in enumerate(packets[:2 * N + 1]):
        assert packet.extra == pytest.approx(resolutions[k % N], rel=1e-6)
        for index, name in enumerate(PLANES[image_type]):
            assert np.array_equal(packet.blocks[index], planes[name][k % N]), (k, name)


def test_recorded_meta_data_are_delivered_when_meta_data_is_on(api, record, tmp_path):
    planes = random_planes(1, N, P, W)
    meta = np.zeros((N, P), META_DTYPE)
    meta["timestamp_us"] = np.arange(N * P).reshape(N, P) * 250 + 10**12
    meta["profile_counter"] = np.arange(N * P).reshape(N, P) + 7
    meta["trigger_count"] = -5
    packets = replay(api, record, tmp_path, 1, planes, extra="meta_data = true\n", meta=meta)
    assert lib.SR_API_StopAcquisition(by(record)) == 0
    got = np.frombuffer(b"".join(p.meta for p in packets), META_DTYPE)
    assert np.array_equal(got, meta.reshape(-1))


def test_replay_keeps_the_profile_rate(api, record, tmp_path):
    # 2 images of 6 profiles at 60 profiles/s take 0.2 s at the least.
    planes = random_planes(1, N, P, W)
    write_recording(tmp_path / "rec", 1, planes)
    (tmp_path / "replay.toml").write_text(replay_set(1, P, W).replace("profile_rate = 0", "profile_rate = 60"))
    assert load(record, tmp_path / "replay.toml") == 0
    import time
    started = time.monotonic()
    assert lib.SR_API_StartAcquisition(by(record)) == 0
    api.rx.wait_for(lambda rx: len(rx.packets) >= 2)
    assert time.monotonic() - started >= 0.15
    assert lib.SR_API_StopAcquisition(by(record)) == 0


def test_source_taken_from_the_parameter_sets_folder_or_absolute(api, record, tmp_path):
    write_recording(tmp_path / "data" / "rec", 1, random_planes(1, N, P, W))
    (tmp_path / "data" / "relative.toml").write_text(replay_set(1, P, W, source="rec"))
    assert load(record, tmp_path / "data" / "relative.toml") == 0
    (tmp_path / "absolute.toml").write_text(replay_set(1, P, W, source=str(tmp_path / "data" / "rec")))
    assert load(record, tmp_path / "absolute.toml") == 0
    (tmp_path / "wrong.toml").write_text(replay_set(1, P, W, source="rec"))  # no rec beside it
    assert load(record, tmp_path / "wrong.toml") == -6


def _truncate(name, size):
    def change(folder):
        data = (folder / name).read_bytes()
        (folder / name).write_bytes(data[:size])
    return change


def _replace(name, data):
    def change(folder):
        (folder / name).write_bytes(data)
    return change


def _manifest(**entries):
    def change(folder):
        content = json.loads((folder / "manifest.json").read_text())
        content.update(entries)
        (folder / "manifest.json").write_text(json.dumps(content))
    return change


def _rewrite(name, array, **kw):
    def change(folder):
        write_npy(folder / name, array, **kw)
    return change


def _remove(name):
    return lambda folder: (folder / name).unlink()


GOOD = random_planes(9, N, P, W)
BAD_RECORDINGS = [
    ("no manifest", _remove("manifest.json"), ["manifest.json is missing"]),
    ("manifest not JSON", _replace("manifest.json", b"{format: 1"), ["manifest.json does not parse"]),
    ("other format", _manifest(format="something"), ["corvane-recording"]),
    ("newer version", _manifest(version=2), ["version 2"]),
    ("missing plane file", _remove("intensity.npy"), ["intensity.npy", "cannot be opened"]),
    ("planes disagree with the type", _manifest(planes=["heights"]), ["'planes'", "image data type 9"]),
    ("header does not parse", _replace("heights.npy", b"\x93NUMPY\x01\x00\x10\x00{'descr': <u2'  }\n"),
     ["heights.npy", "does not parse"]),
    ("not npy", _replace("heights.npy", b"PK\x03\x04 a zip file"), ["heights.npy", "NUMPY"]),
    ("header cut", _truncate("heights.npy", 40), ["heights.npy", "ends inside its header"]),
    ("wrong dtype", _rewrite("heights.npy", GOOD["heights"].astype(np.float32)), ["heights.npy", "'<f4'", "'<u2'"]),
    ("big-endian", _rewrite("heights.npy", GOOD["heights"], dtype=">u2"), ["heights.npy", "'>u2'"]),
    ("fortran order", _rewrite("intensity.npy", GOOD["intensity"], fortran=True), ["intensity.npy", "Fortran"]),
    ("width disagrees", _rewrite("heights.npy", GOOD["heights"][:, :, :5]), ["heights.npy", f"(3, {P}, 5)"]),
    ("images.npy plain", _rewrite("images.npy", np.zeros(N, np.float64)), ["images.npy", "structured"]),
    ("images.npy missing a field", _rewrite("images.npy", np.zeros(N, [("sequence", "<u8")])),
     ["images.npy", "has no field"]),
    ("no whole image", _rewrite("heights.npy", GOOD["heights"][:0]), ["no whole image"]),
]


@pytest.mark.parametrize("name,change,words", BAD_RECORDINGS, ids=[b[0] for b in BAD_RECORDINGS])
def test_bad_recordings_fail_the_load_and_keep_the_previous_set(api, record, tmp_path, name, change, words):
    assert lib.SR_API_SetPacketSize(by(record), 42) == 0
    folder = write_recording(tmp_path / "rec", 9, GOOD)
    change(folder)
    (tmp_path / "replay.toml").write_text(replay_set(9, P, W))
    assert load(record, tmp_path / "replay.toml") == -6
    text = error_text(-6)
    assert f"{tmp_path / 'replay.toml'}:" in text and "'scene.source'" in text and str(folder) in text
    for word in words:
        assert word in text, (word, text)
    size = ctypes.c_uint32()
    assert lib.SR_API_GetPacketSize(by(record), ctypes.byref(size)) == 0 and size.value == 42


MISFITS = [
    ("kind", replay_set(9, P, W).replace("type = 0", "type = 4"), ["profile images", "ZMap"]),
    ("image type", replay_set(9, P, W).replace("profile_image_type = 9", "profile_image_type = 3"),
     ["image data type 9", "image data type 3"]),
    ("width", replay_set(9, P, W).replace(f"width = {W}", "width = 12"), [f"{W} values wide", "12"]),
    ("profiles", replay_set(9, P, W).replace(f"profiles = {P}", "profiles = 7"), [f"{P} profiles", "7"]),
    ("point clouds", replay_set(9, P, W).replace("type = 0", "type = 5"), ["acquisition type 5"]),
]


@pytest.mark.parametrize("name,text,words", MISFITS, ids=[m[0] for m in MISFITS])
def test_a_recording_that_does_not_fit_the_set_fails_the_load(api, record, tmp_path, name, text, words):
    write_recording(tmp_path / "rec", 9, GOOD)
    (tmp_path / "replay.toml").write_text(text)
    assert load(record, tmp_path / "replay.toml") == -6
    for word in words:
        assert word in error_text(-6), (word, error_text(-6))


SETTERS = [
    ("acquisition type", lambda r: lib.SR_API_SetImageAcquisitionType(by(r), 4), ["ZMap"]),
    ("profiles", lambda r: lib.SR_API_SetNumberOfProfilesToCapture(by(r), P + 1), [f"{P} profiles", f"{P + 1}"]),
    ("region width", lambda r: lib.SR_API_SetROI(by(r), 0, W + 2, 0, 100), [f"{W} values wide"]),
]


@pytest.mark.parametrize("name,setter,words", SETTERS, ids=[s[0] for s in SETTERS])
def test_a_setter_that_unfits_the_recording_fails_the_start(api, record, tmp_path, name, setter, words):
    write_recording(tmp_path / "rec", 9, GOOD)
    (tmp_path / "replay.toml").write_text(replay_set(9, P, W))
    assert load(record, tmp_path / "replay.toml") == 0
    assert setter(record) == 0
    assert lib.SR_API_StartAcquisition(by(record)) == -10
    text = error_text(-10)
    assert "cannot replay" in text and all(word in text for word in words), text
    assert not corvane_sim.stats(address_of(record))["acquiring"]
    assert load(record, tmp_path / "replay.toml") == 0  # back in shape
    assert lib.SR_API_StartAcquisition(by(record)) == 0
    assert lib.SR_API_StopAcquisition(by(record)) == 0


@pytest.mark.parametrize("case", ["headers behind the data", "data behind the headers"])
def test_a_recording_cut_short_replays_its_whole_images(api, record, tmp_path, case):
    planes = random_planes(9, 4, P, W)
    folder = write_recording(tmp_path / "rec", 9, planes, manifest={"complete": False, "images": 0})
    image = P * W * 2
    if case == "headers behind the data":
        # Cut while the fourth image was written: heights holds it and half of a fifth,
        # its header says 4, intensity's 3, images.npy's (rewritten last) 2.
        write_npy(folder / "heights.npy", planes["heights"], first_dimension=4,
                  data=planes["heights"].tobytes() + planes["heights"][0].tobytes()[: image // 2])
        write_npy(folder / "intensity.npy", planes["intensity"], first_dimension=3)
        rows = np.load(folder / "images.npy")
        write_npy(folder / "images.npy", rows, first_dimension=2, data=rows.tobytes())
    else:
        # The headers say 4, but intensity's bytes hold 2 whole images and a part.
        write_npy(folder / "intensity.npy", planes["intensity"],
                  data=planes["intensity"].tobytes()[: 2 * image + 7])
    (tmp_path / "replay.toml").write_text(replay_set(9, P, W, loop=True))
    assert load(record, tmp_path / "replay.toml") == 0, error_text(-6)
    assert lib.SR_API_StartAcquisition(by(record)) == 0
    api.rx.wait_for(lambda rx: len(rx.packets) >= 5)
    assert lib.SR_API_StopAcquisition(by(record)) == 0
    for k, packet in enumerate(api.rx.packets[:5]):
        assert np.array_equal(packet.blocks[0], planes["heights"][k % 2]), k  # two whole images, looped


_LARGE_SCRIPT = r"""
import ctypes, sys
sys.path.insert(0, sys.argv[1])
import numpy as np
from recording_support import IMAGES_DTYPE, replay_set, write_npy
from sim_support import Api, error_text, lib, make_record
import pathlib
import corvane_sim

def resident_mib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) / 1024

folder = pathlib.Path(sys.argv[2])
images, profiles, width = 512, 1000, 2048   # 2 GiB of heights, sparse on disk
folder.mkdir()
with open(folder / "heights.npy", "wb") as f:
    np.lib.format.write_array_header_1_0(f, {"descr": "<u2", "fortran_order": False,
                                            "shape": (images, profiles, width)})
    f.truncate(f.tell() + images * profiles * width * 2)
write_npy(folder / "images.npy", np.zeros(images, IMAGES_DTYPE))
(folder / "manifest.json").write_text('{"format": "corvane-recording", "version": 1, "kind": "profile", '
    '"image_data_type": 1, "width": 2048, "profiles": 1000, "planes": ["heights"], "meta_data": false}')
(folder.parent / "large.toml").write_text(replay_set(1, profiles, width, source=folder.name))
api = Api()
api.rx.keep_blocks = False
api.start()
r = make_record()
assert lib.SR_API_ConnectSensor(ctypes.byref(r), 5) == 0
before = resident_mib()
assert lib.SR_API_LoadParameterSetFromFile(ctypes.byref(r), str(folder.parent / "large.toml").encode()) == 0, error_text(-6)
loaded = resident_mib()
assert lib.SR_API_StartAcquisition(ctypes.byref(r)) == 0
api.rx.wait_for(lambda rx: len(rx.packets) >= 3)
assert lib.SR_API_StopAcquisition(ctypes.byref(r)) == 0
replayed = resident_mib()
print(f"{before:.0f} {loaded:.0f} {replayed:.0f}")
assert loaded - before < 50, (before, loaded)
assert replayed - before < 200, (before, replayed)
assert lib.SR_API_Exit() == 0
print("streamed")
"""


def test_a_2_gib_recording_is_streamed_not_read_into_memory(tmp_path):
    done = run_script(tmp_path, _LARGE_SCRIPT, tmp_path / "large", timeout=PATIENCE_S * 6)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "streamed" in done.stdout


@pytest.mark.parametrize("image_type", [1, 11])
def test_replayed_images_reach_fetch_image_unchanged(tmp_path, image_type):
    # Through the whole stack: the bridge stores the replayed packets and
    # fetch_image hands out the newest image's profile (ZMap) plane.
    import corvane

    planes = random_planes(image_type, N, P, W, seed=5)
    write_recording(tmp_path / "rec", image_type, planes, resolutions=[(0.01, 0.05)] * N)
    (tmp_path / "replay.toml").write_text(replay_set(image_type, P, W))
    zmap = image_type >= 10
    sensor = corvane.SmartRay("replay", ip_addr="192.168.178.251")
    try:
        sensor.connect()
        sensor.prepare_acquisition(str(tmp_path / "replay.toml"), P,
                                   corvane.SmartRay.ImageTypeZMap if zmap else corvane.SmartRay.ImageTypeProfile)
        sensor.start_acquisition()
        sensor.wait_for_acquisition(N)
        newest = sensor.fetch_image().copy()
        sensor.stop_acquisition()
        sensor.disconnect()
    finally:
        del sensor
    assert np.array_equal(newest, planes["heights"][N - 1])


def test_a_recording_cut_after_the_load_replays_zeros_instead_of_crashing(api, record, tmp_path):
    planes = random_planes(1, N, P, W)
    folder = write_recording(tmp_path / "rec", 1, planes)
    (tmp_path / "replay.toml").write_text(replay_set(1, P, W))
    assert load(record, tmp_path / "replay.toml") == 0
    with open(folder / "heights.npy", "r+b") as f:
        f.truncate(128 + P * W * 2 + 10)  # the header, one image and a little
    assert lib.SR_API_StartAcquisition(by(record)) == 0
    api.rx.wait_for(lambda rx: len(rx.packets) >= N)
    assert lib.SR_API_StopAcquisition(by(record)) == 0
    assert np.array_equal(api.rx.packets[0].blocks[0], planes["heights"][0])
    assert not api.rx.packets[2].blocks[0].any()
