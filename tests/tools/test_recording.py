"""The recording format's writer and reader: every Image field back as it was
written, files numpy alone loads, recordings cut short at every step of an
image (and by a kill, in a child) readable up to their last whole image,
images that do not fit refused, folders that are not recordings refused with
the fault."""

import json
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from corvane_tools.image import Image, Origin, Resolution
from corvane_tools.recording import (IMAGES_DTYPE, META_DTYPE, PLANES, Recording, RecordingError,
                                     RecordingWriter)

P, W = 5, 7
GUARD_S = 120  # hang guard only


def make_image(image_type, k, meta=False, profiles=P, width=W, **changes):
    """Image k of a made-up stream: values that differ per image and plane."""
    rng = np.random.default_rng(1000 * image_type + k)
    planes = {name: rng.integers(0, 65536, (profiles, width), dtype=np.uint16)
              for name in PLANES[image_type]}
    zmap = image_type >= 10
    fields = dict(kind="zmap" if zmap else "profile", image_data_type=image_type, sequence=k + 1,
                  received_at=50.0 + k * 0.125, first_packet_at=50.0 + k * 0.125 - 0.01,
                  skipped=k % 2, heights=planes["heights"], intensity=planes.get("intensity"),
                  laser_line_thickness=planes.get("laser_line_thickness"),
                  resolution=Resolution((0.05, 0.25, 0.125)[k % 3], 0.1, (0.01, 0.005, 0.02)[k % 3])
                  if zmap
                  else Resolution(0.05, 0.1, 0.003125),
                  origin=Origin(12, 34))
    if meta is True:
        rows = np.zeros(profiles, META_DTYPE)
        rows["timestamp_us"] = 10**12 + np.arange(profiles) + k * profiles
        rows["trigger_count"] = -k
        fields["meta"] = rows
    elif meta is not False:
        fields["meta"] = meta  # as given
    fields.update(changes)
    return Image(**fields)


def fields_of(image):
    planes = [None if p is None else p.tobytes()
              for p in (image.heights, image.intensity, image.laser_line_thickness)]
    meta = None if image.meta is None else image.meta.tobytes()
    return (image.kind, image.image_data_type, image.sequence, image.received_at,
            image.first_packet_at, image.skipped, tuple(image.resolution), image.origin,
            image.shape, planes, meta)


CASES = [(1, False), (9, True), (3, False), (10, False), (11, False), (12, False)]


@pytest.mark.parametrize("image_type,meta", CASES)
def test_every_image_comes_back_with_its_fields(tmp_path, image_type, meta):
    written = [make_image(image_type, k, meta) for k in range(4)]
    with RecordingWriter(tmp_path / "rec", source={"model": "CORVANE-VS2048"}) as writer:
        for image in written:
            writer.append(image)
    with Recording(tmp_path / "rec") as rec:
        assert len(rec) == 4 and rec.complete and rec.status() == "complete"
        assert rec.planes == tuple(PLANES[image_type]) and rec.has_meta_data == meta
        assert [fields_of(i) for i in rec] == [fields_of(i) for i in written]
        assert fields_of(rec[-1]) == fields_of(written[-1])
        assert rec[0].model is not None and rec[0].model.name == "CORVANE-VS2048"
        assert not rec[0].heights.flags.writeable  # a view of the read-only map
        assert rec.nbytes == sum(4 * P * W * 2 for _ in rec.planes) + (4 * P * 24 if meta else 0) \
            + 4 * IMAGES_DTYPE.itemsize


def test_numpy_alone_loads_every_file(tmp_path):
    written = [make_image(3, k, meta=True) for k in range(3)]
    with RecordingWriter(tmp_path / "rec") as writer:
        for image in written:
            writer.append(image)
    folder = tmp_path / "rec"
    for name, plane in (("heights", "heights"), ("intensity", "intensity"),
                        ("laser_line_thickness", "laser_line_thickness")):
        loaded = np.load(folder / f"{name}.npy", mmap_mode="r")
        assert loaded.shape == (3, P, W) and loaded.dtype == np.dtype("<u2")
        assert np.array_equal(loaded, np.stack([getattr(i, plane) for i in written]))
    assert np.array_equal(np.load(folder / "meta.npy"), np.stack([i.meta for i in written]))
    table = np.load(folder / "images.npy")
    assert table.dtype == IMAGES_DTYPE and list(table["sequence"]) == [1, 2, 3]
    manifest = json.loads((folder / "manifest.json").read_text())
    assert manifest["format"] == "corvane-recording" and manifest["version"] == 1
    assert (manifest["images"], manifest["complete"], manifest["skipped"]) == (3, True, 1)


def test_a_recording_without_images_has_no_manifest_and_says_so(tmp_path):
    RecordingWriter(tmp_path / "rec").close()
    with pytest.raises(RecordingError, match="manifest.json is missing"):
        Recording(tmp_path / "rec")


def _cut_inside(writer, plane):
    """Writes the next image's files in the writer's order up to half of
    `plane`'s, as a process ended there would have left them."""
    for file in writer._files.values():
        if file.path.stem == plane:
            half = bytes(file.item_bytes // 2)
            file._write_at(file.header_length + file.count * file.item_bytes, half)
            return
        file.append(np.zeros(file.row_shape, file.dtype))


@pytest.mark.parametrize("plane", ["heights", "intensity", "meta", "images"])
def test_a_recording_ended_inside_an_image_holds_the_whole_ones(tmp_path, plane):
    written = [make_image(9, k, meta=True) for k in range(3)]
    writer = RecordingWriter(tmp_path / "rec")
    for image in written:
        writer.append(image)
    writer._write_manifest(complete=False, ended=None)
    _cut_inside(writer, plane)
    for file in writer._files.values():
        file.close()  # no close() of the writer: the process ended
    with Recording(tmp_path / "rec") as rec:
        assert len(rec) == 3 and not rec.complete
        assert rec.partial_bytes > 0
        assert "cut short" in rec.status() and "did not close it" in rec.status()
        assert [fields_of(i) for i in rec] == [fields_of(i) for i in written]
    for name in ("heights", "intensity", "meta", "images"):
        np.load(tmp_path / "rec" / f"{name}.npy", mmap_mode="r")  # headers never beyond the bytes


def test_the_headers_of_a_recording_ended_between_them_differ_and_the_smallest_counts(tmp_path):
    writer = RecordingWriter(tmp_path / "rec")
    for k in range(2):
        writer.append(make_image(11, k))
    files = list(writer._files.values())
    for file in files:
        file.append(np.zeros(file.row_shape, file.dtype))
    files[0].commit()  # heights says 3, intensity and images.npy 2
    for file in files:
        file.close()
    assert np.load(tmp_path / "rec" / "heights.npy").shape[0] == 3
    with Recording(tmp_path / "rec") as rec:
        assert len(rec) == 2 and rec.partial_bytes == P * W * 2


KILLED_WRITER = r"""
import os, sys
sys.path.insert(0, sys.argv[2])
from test_recording import make_image
from corvane_tools.recording import RecordingWriter
writer = RecordingWriter(sys.argv[1])
k = 0
while True:
    writer.append(make_image(12, k, profiles=200, width=512))
    k += 1
    os.write(1, b"WROTE %d\n" % k)
"""


def test_a_writer_killed_leaves_a_readable_recording_cut_short(tmp_path, child_environment):
    script = tmp_path / "writer.py"
    script.write_text(KILLED_WRITER)
    child = subprocess.Popen([sys.executable, str(script), str(tmp_path / "rec"),
                              os.path.dirname(__file__)], stdout=subprocess.PIPE,
                             env=child_environment)
    try:
        for _ in range(5):  # wait for five whole images, then kill it mid-stream
            assert child.stdout.readline().startswith(b"WROTE"), "the writer never wrote"
        child.send_signal(signal.SIGKILL)
    finally:
        child.wait(GUARD_S)
        child.stdout.close()
    with Recording(tmp_path / "rec") as rec:
        assert len(rec) >= 5 and not rec.complete
        assert "did not close it" in rec.status()
        for k, image in enumerate(rec):
            assert fields_of(image) == fields_of(make_image(12, k, profiles=200, width=512)), k


MISFITS = [
    ("shape", dict(heights=np.zeros((P + 1, W), np.uint16), intensity=None), "shape"),
    ("image data type", dict(image_data_type=10, intensity=None), "image data type"),
    ("origin", dict(origin=Origin(0, 0)), "origin"),
    ("transport", dict(resolution=Resolution(0.05, 0.2, 0.003125)), "transport resolution"),
    ("meta-data appears", dict(), "meta-data"),
    ("a plane goes missing", dict(intensity=None), "no intensity plane"),
]


@pytest.mark.parametrize("name,changes,words", MISFITS, ids=[m[0] for m in MISFITS])
def test_an_image_that_does_not_fit_is_refused_and_the_recording_stays_whole(tmp_path, name,
                                                                             changes, words):
    writer = RecordingWriter(tmp_path / "rec")
    writer.append(make_image(9, 0))
    with pytest.raises(RecordingError, match=words):
        writer.append(make_image(9, 1, meta=name == "meta-data appears", **changes))
    writer.append(make_image(9, 1))
    writer.close()
    with Recording(tmp_path / "rec") as rec:
        assert [fields_of(i) for i in rec] == [fields_of(make_image(9, k)) for k in range(len(rec))]
        assert rec.partial_bytes == 0


FIRST_IMAGES = [
    ("meta-data of another size", dict(meta=np.zeros(P, [("bytes", "u1", (16,))])), "24 bytes"),
    ("meta-data of another count", dict(meta=np.zeros(P - 1, META_DTYPE)), "24 bytes"),
    ("kind and type disagree", dict(kind="zmap"), "image data type 9"),
    ("a plane missing", dict(intensity=None), "no intensity plane"),
]


@pytest.mark.parametrize("name,changes,words", FIRST_IMAGES, ids=[f[0] for f in FIRST_IMAGES])
def test_a_first_image_the_format_cannot_hold_is_refused(tmp_path, name, changes, words):
    writer = RecordingWriter(tmp_path / "rec")
    with pytest.raises(RecordingError, match=words):
        writer.append(make_image(9, 0, **changes))
    writer.close()
    assert not (tmp_path / "rec" / "manifest.json").exists()


def test_source_and_settings_must_be_json_data(tmp_path):
    for arguments in (dict(source={"when": object()}), dict(parameter_set={"rate": float("nan")})):
        with pytest.raises(TypeError, match="plain JSON data"):
            RecordingWriter(tmp_path / "rec", **arguments)
    assert not (tmp_path / "rec").exists()


def test_an_existing_folder_with_files_is_never_written_into(tmp_path):
    (tmp_path / "rec").mkdir()
    (tmp_path / "rec" / "notes.txt").write_text("keep")
    (tmp_path / "file").write_text("keep")
    for path in (tmp_path / "rec", tmp_path / "file"):
        with pytest.raises(FileExistsError):
            RecordingWriter(path)
    assert sorted(p.name for p in (tmp_path / "rec").iterdir()) == ["notes.txt"]
    assert (tmp_path / "file").read_text() == "keep"
    RecordingWriter(tmp_path / "empty").close()  # an empty folder is fine
    (tmp_path / "empty2").mkdir()
    RecordingWriter(tmp_path / "empty2").close()


def _good(folder):
    with RecordingWriter(folder) as writer:
        for k in range(2):
            writer.append(make_image(9, k))
    return folder


def _edit_manifest(**entries):
    def change(folder):
        content = json.loads((folder / "manifest.json").read_text())
        content.update(entries)
        (folder / "manifest.json").write_text(json.dumps(content))
    return change


def _write(name, data):
    return lambda folder: (folder / name).write_bytes(data)


def _npy(name, array, **header):
    def change(folder):
        with open(folder / name, "wb") as f:
            np.lib.format.write_array_header_1_0(f, {"descr": np.lib.format.dtype_to_descr(
                array.dtype), "fortran_order": False, "shape": array.shape, **header})
            f.write(array.tobytes())
    return change


BROKEN = [
    ("manifest not JSON", _write("manifest.json", b"{kind"), "does not parse"),
    ("manifest a list", _write("manifest.json", b"[]"), "not a JSON object"),
    ("manifest too large", _write("manifest.json", b"{" + b" " * (1 << 20) + b"}"), "larger than 1 MiB"),
    ("another format", _edit_manifest(format="x"), "'format'"),
    ("a newer version", _edit_manifest(version=2), "version 2"),
    ("kind and type disagree", _edit_manifest(kind="zmap"), "10, 11, 12"),
    ("width not a number", _edit_manifest(width="7"), "'width'"),
    ("planes not the type's", _edit_manifest(planes=["heights"]), "'planes'"),
    ("meta_data not a bool", _edit_manifest(meta_data=1), "'meta_data'"),
    ("transport a text", _edit_manifest(transport_resolution_mm="0.1"), "'transport_resolution_mm'"),
    ("origin a list", _edit_manifest(origin=[0, 0]), "'origin'"),
    ("origin without y", _edit_manifest(origin={"x": 1}), "'origin'"),
    ("a plane missing", lambda f: (f / "intensity.npy").unlink(), "intensity.npy is missing"),
    ("a plane a folder", lambda f: ((f / "intensity.npy").unlink(), (f / "intensity.npy").mkdir()),
     "intensity.npy is not a regular file"),
    ("not npy", _write("heights.npy", b"PK\x03\x04zip"), "heights.npy does not start"),
    ("header cut", _write("heights.npy", b"\x93NUMPY\x01\x00\x76\x00{'descr'"),
     "heights.npy ends inside its header"),
    ("header not a dict", _write("heights.npy", b"\x93NUMPY\x01\x00\x04\x00abc\n"),
     "heights.npy: the header does not parse"),
    ("float heights", _npy("heights.npy", np.zeros((2, P, W), np.float32)), "'<f4'"),
    ("big-endian heights", _npy("heights.npy", np.zeros((2, P, W), ">u2")), "'>u2'"),
    ("Fortran order", _npy("intensity.npy", np.zeros((2, P, W), "<u2"), fortran_order=True),
     "Fortran order"),
    ("width disagrees", _npy("heights.npy", np.zeros((2, P, W + 1), "<u2")), f"\\(2, {P}, {W + 1}\\)"),
    ("images.npy lacks a field", _npy("images.npy", np.zeros(2, [("sequence", "<u8")])),
     "has no field 'received_at'"),
    ("a field of another type", _npy("images.npy", np.zeros(2, [(n, "<f8") for n in IMAGES_DTYPE.names])),
     "field 'sequence' is '<f8'"),
]


@pytest.mark.parametrize("name,change,words", BROKEN, ids=[b[0] for b in BROKEN])
def test_a_folder_that_is_no_readable_recording_is_refused_with_the_fault(tmp_path, name, change,
                                                                          words):
    folder = _good(tmp_path / "rec")
    change(folder)
    with pytest.raises(RecordingError, match=words) as caught:
        Recording(folder)
    assert str(folder) in str(caught.value)


def test_a_fifo_for_a_plane_is_refused_without_blocking(tmp_path, child_environment):
    # In a child: an open() of the FIFO would block for good.
    folder = _good(tmp_path / "rec")
    (folder / "intensity.npy").unlink()
    os.mkfifo(folder / "intensity.npy")
    script = textwrap.dedent("""
        import sys
        from corvane_tools.recording import Recording, RecordingError
        try:
            Recording(sys.argv[1])
        except RecordingError as error:
            print(error)
    """)
    done = subprocess.run([sys.executable, "-c", script, str(folder)], capture_output=True,
                          text=True, timeout=GUARD_S, env=child_environment)
    assert "intensity.npy is not a regular file" in done.stdout, done.stdout + done.stderr


def test_images_are_indexed_by_number_only(tmp_path):
    with Recording(_good(tmp_path / "rec")) as rec:
        assert rec[-2].sequence == rec[0].sequence == 1
        for index, error in ((2, IndexError), (-3, IndexError), (True, TypeError),
                             ("0", TypeError), (slice(0, 1), TypeError)):
            with pytest.raises(error):
                rec[index]


@pytest.mark.parametrize("failing", ["heights", "intensity", "images"])
def test_a_write_that_fails_mid_image_leaves_every_file_at_the_last_whole_image(tmp_path, failing):
    import errno

    writer = RecordingWriter(tmp_path / "rec")
    for k in range(2):
        writer.append(make_image(9, k))
    file = writer._files[failing]
    real_append = file.append

    def half_then_full(item):
        # what a disk that fills up inside the write does: a part, then ENOSPC
        file._write_at(file.header_length + file.count * file.item_bytes,
                       bytes(file.item_bytes // 2))
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    file.append = half_then_full
    with pytest.raises(OSError):
        writer.append(make_image(9, 2))
    file.append = real_append
    with pytest.raises(RecordingError, match="failed before"):
        writer.append(make_image(9, 2))
    writer.close()
    assert not (tmp_path / "rec" / ".space-reserve").exists()
    for name in ("heights", "intensity", "images"):
        assert np.load(tmp_path / "rec" / f"{name}.npy").shape[0] == 2, name
    with Recording(tmp_path / "rec") as rec:
        assert len(rec) == 2 and rec.partial_bytes == 0 and not rec.complete
        assert rec.status().startswith("cut short: failed: No space left on device;")
        assert [fields_of(i) for i in rec] == [fields_of(make_image(9, k)) for k in range(2)]


@pytest.mark.parametrize("images,rate", [(1, 0), (4, P / 0.125)])
def test_the_replay_set_has_the_layout_and_the_rate_the_images_came_at(tmp_path, images, rate):
    # made-up images end 0.125 s apart: P profiles per 0.125 s; one image tells no rate
    with RecordingWriter(tmp_path / "rec", parameter_set={"roi": [12, W, 34, 500]}) as writer:
        for k in range(images):
            writer.append(make_image(3, k, meta=True))
    text = (tmp_path / "rec" / "replay.toml").read_text()
    for line in ("type = 0", "profile_image_type = 3", f"profiles = {P}", f"profile_rate = {rate:.0f}",
                 "transport_resolution = 0.1", "meta_data = true", f"width = {W}", "origin_x = 12",
                 "origin_y = 34", "height = 500", 'source = "."', "loop = false"):
        assert f"\n{line}" in text, line


@pytest.mark.parametrize("version", [(2, 0), (3, 0)])
def test_plane_files_of_later_npy_versions_are_read_too(tmp_path, version):
    folder = _good(tmp_path / "rec")
    heights = np.load(folder / "heights.npy")
    text = repr({"descr": "<u2", "fortran_order": False, "shape": heights.shape}).encode()
    text += b" " * (-(len(text) + 13) % 64) + b"\n"  # 12 bytes before it, as numpy aligns
    with open(folder / "heights.npy", "wb") as f:
        f.write(b"\x93NUMPY" + bytes(version) + len(text).to_bytes(4, "little") + text)
        f.write(heights.tobytes())
    assert np.array_equal(np.load(folder / "heights.npy"), heights)  # numpy reads it so
    assert open(folder / "heights.npy", "rb").read(8)[6:] == bytes(version)
    with Recording(folder) as rec:
        assert np.array_equal(rec.heights, heights) and len(rec) == 2


def test_images_and_maps_taken_stay_readable_after_the_recording_is_closed(tmp_path):
    written = [make_image(11, k) for k in range(3)]
    with RecordingWriter(tmp_path / "rec") as writer:
        for image in written:
            writer.append(image)
    rec = Recording(tmp_path / "rec")
    middle, heights = rec[1], rec.heights
    rec.close()
    assert len(rec) == 0 and list(rec) == [] and rec.heights.shape == (0, P, W)
    assert fields_of(middle) == fields_of(written[1])
    assert np.array_equal(heights[2], written[2].heights)


def test_reading_a_recording_loads_no_bridge(tmp_path, child_environment):
    # At the desk the reader needs numpy alone: no corvane module, no SR_API.
    _good(tmp_path / "rec")
    script = ("import sys\nfrom corvane_tools import Recording\n"
              "rec = Recording(sys.argv[1])\nprint(len(rec), rec[1].sequence, rec.status())\n"
              "print(sorted(m for m in sys.modules if m in ('corvane', 'corvane_sim')))\n")
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "rec")], capture_output=True,
                          text=True, timeout=GUARD_S, env=child_environment)
    assert done.stdout.splitlines() == ["2 2 complete", "[]"], done.stdout + done.stderr
