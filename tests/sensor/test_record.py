"""Sensor.record against the virtual sensor: the round trip (images recorded
from the virtual sensor, replayed by it with the recording's replay.toml,
fetched through Sensor.grab and SmartRay.fetch_image, byte-identical to those
recorded), and the ways a recording ends: its count, a stop on another
thread, a time-out, wrong arguments, a folder in use.

Every image of the generated scene carries the same values, so the round
trips record a replay of random images (tests/sim/recording_support), whose
images and resolutions differ from one to the next."""

import pathlib
import sys

import numpy as np
import pytest

import corvane
from corvane_tools import Sensor, SensorStateError, SensorTimeoutError
from corvane_tools.recording import Recording, RecordingError

from sensor_support import EXTERNAL, Background, wait_until

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "sim"))
from recording_support import META_DTYPE, random_planes, write_recording  # noqa: E402

PROFILES, IMAGES = 40, 3

# kind, image data type, meta-data: with and without intensity planes
ROUND_TRIPS = [("profile", 1, False), ("profile", 9, True), ("profile", 3, False),
               ("zmap", 10, False), ("zmap", 12, False)]


def scene_set(kind, data_type, meta, source=None):
    key = "zmap_image_type" if kind == "zmap" else "profile_image_type"
    return (f"[acquisition]\ntype = {4 if kind == 'zmap' else 0}\n{key} = {data_type}\n"
            f"profiles = {PROFILES}\nprofile_rate = 0\npacket_size = 16\n"
            f"transport_resolution = 0.3\nmeta_data = {'true' if meta else 'false'}\n"
            f"[roi]\norigin_x = 100\nwidth = 300\norigin_y = 40\nheight = 900\n"
            f"[geometry]\nzmap_vertical_resolution = 0.02\n"
            + ("" if source is None else f"[scene]\nsource = \"{source}\"\n"))


def random_source(folder, data_type, meta):
    """A recording of random images, their resolutions and meta-data differing."""
    planes = random_planes(data_type, IMAGES, PROFILES, 300, seed=data_type)
    rows = None
    if meta:
        rows = np.zeros((IMAGES, PROFILES), META_DTYPE)
        rows["timestamp_us"] = np.arange(IMAGES * PROFILES).reshape(IMAGES, PROFILES) * 7 + 10**9
        rows["trigger_count"] = np.arange(IMAGES)[:, None] - 3
    write_recording(folder, data_type, planes, meta=rows,
                    resolutions=[(0.01, 0.05), (0.02, 0.25), (0.125, 0.5)])
    return planes


def same_image(got, recorded):
    """Every value and metadata field the sensor gives, but for the times and
    sequence numbers of the replay's own run."""
    for name in ("heights", "intensity", "laser_line_thickness"):
        a, b = getattr(got, name), getattr(recorded, name)
        assert (a is None) == (b is None), name
        if a is not None:
            assert a.dtype == b.dtype and a.tobytes() == b.tobytes(), name
    assert (got.meta is None) == (recorded.meta is None)
    if got.meta is not None:
        assert got.meta.dtype == recorded.meta.dtype and got.meta.tobytes() == recorded.meta.tobytes()
    assert (got.kind, got.image_data_type, got.shape, got.origin, tuple(got.resolution), got.model) \
        == (recorded.kind, recorded.image_data_type, recorded.shape, recorded.origin,
            tuple(recorded.resolution), recorded.model)


@pytest.mark.parametrize("kind,data_type,meta", ROUND_TRIPS)
def test_recorded_images_replay_byte_identical_through_grab_and_fetch_image(
        tmp_path, params, address, sim, kind, data_type, meta):
    planes = random_source(tmp_path / "source", data_type, meta)
    with Sensor(address, params=params(scene_set(kind, data_type, meta, tmp_path / "source")),
                image_type=kind, profiles=PROFILES) as cam:
        rec = cam.record(tmp_path / "rec", count=IMAGES)
    assert len(rec) == IMAGES and rec.complete and rec.image_data_type == data_type
    assert rec.has_meta_data == meta and rec[0].origin == (100, 40)
    for name, values in planes.items():  # what the virtual sensor delivered
        assert np.array_equal(getattr(rec, name), values), name
    if kind == "zmap":
        assert [(i.resolution.z_mm, i.resolution.x_mm) for i in rec] == \
            [(0.01, 0.05), (0.02, 0.25), (0.125, 0.5)]
    replay = tmp_path / "rec" / "replay.toml"

    with Sensor("10.141.0.1", params=replay, image_type=kind, profiles=PROFILES) as cam:
        cam.start()
        streamed = [cam.grab(timeout=30) for _ in range(IMAGES)]
        cam.stop()
    for got, recorded in zip(streamed, rec):
        same_image(got, recorded)

    smart = corvane.SmartRay("replay", ip_addr="10.141.0.2")
    try:
        smart.connect()
        smart.prepare_acquisition(str(replay), PROFILES, corvane.SmartRay.ImageTypeZMap
                                  if kind == "zmap" else corvane.SmartRay.ImageTypeProfile)
        smart.start_acquisition()
        smart.wait_for_acquisition(IMAGES)  # then no more: the replay does not loop
        newest = smart.fetch_image().copy()
        smart.stop_acquisition()
        smart.disconnect()
    finally:
        del smart
    assert newest.dtype == np.uint16 and newest.tobytes() == rec[-1].heights.tobytes()
    # and the recording of the replay is the recording
    with Sensor("10.141.0.3", params=replay, image_type=kind, profiles=PROFILES) as cam:
        again = cam.record(tmp_path / "again", count=IMAGES)
    for got, recorded in zip(again, rec):
        same_image(got, recorded)


def test_the_recording_keeps_the_settings_in_force_and_a_copy_of_the_set(tmp_path, params, address,
                                                                         sim):
    text = scene_set("zmap", 11, False)
    with Sensor(address, name="line3", params=params(text), image_type="zmap",
                profiles=PROFILES) as cam:
        cam.exposure_us = 250
        rec = cam.record(tmp_path / "rec", count=1)
    settings = rec.parameter_set
    assert (settings["image_type"], settings["profiles"], settings["roi"], settings["exposure_us"]) \
        == ("zmap", PROFILES, [100, 300, 40, 900], 250)
    assert (tmp_path / "rec" / settings["copy"]).read_text() == text
    assert rec.source == {"address": address, "name": "line3", "model": "CORVANE-VS2048",
                          "part_number": "VS-2048-1088"}
    assert rec[0].resolution == (0.05, 0.3, 0.02)


def written(folder):
    """The whole images in a recording being written (0 before its manifest)."""
    try:
        with Recording(folder) as rec:
            return len(rec)
    except RecordingError:
        return 0


# What another thread does after three images, the count asked, and how the recording ends.
ENDINGS = [("stop", None, None), ("close", None, None),
           ("stop", 10, "the acquisition was stopped after 3 of 10 images")]


@pytest.mark.parametrize("ending,count,ended", ENDINGS)
def test_another_thread_ends_a_recording_and_it_says_whether_it_is_whole(
        tmp_path, params, address, sim, ending, count, ended):
    with Sensor(address, params=params(EXTERNAL), image_type="zmap", profiles=2) as cam:
        recording = Background(lambda: cam.record(tmp_path / "rec", count=count, timeout=None))
        wait_until(lambda: cam.is_acquiring, "the recording started")
        for n in range(1, 4):
            sim.trigger(address, 2)
            wait_until(lambda: written(tmp_path / "rec") == n, f"image {n} written")
        getattr(cam, ending)()
        rec = recording.join()
        assert not cam.is_acquiring
    assert len(rec) == 3 and rec.complete == (ended is None) and rec.ended == ended
    assert [image.sequence for image in rec] == [1, 2, 3]


def test_a_stop_before_the_first_image_records_nothing_and_says_so(tmp_path, params, address,
                                                                   sim):
    with Sensor(address, params=params(EXTERNAL), image_type="zmap", profiles=2) as cam:
        recording = Background(lambda: cam.record(tmp_path / "rec", timeout=None))
        wait_until(lambda: cam.is_acquiring, "the recording started")
        cam.stop()
        with pytest.raises(SensorStateError, match="before the first image: nothing was recorded"):
            recording.join()
        again = Background(lambda: cam.record(tmp_path / "rec2", count=1, timeout=None))
        wait_until(lambda: cam.is_acquiring, "the second recording started")
        sim.trigger(address, 2)
        assert len(again.join()) == 1  # the sensor records on
    assert not (tmp_path / "rec" / "manifest.json").exists()


def test_a_time_out_leaves_the_images_before_it_and_says_so(tmp_path, params, address, sim):
    with Sensor(address, params=params(EXTERNAL), image_type="zmap", profiles=2) as cam:
        recording = Background(lambda: cam.record(tmp_path / "rec", count=5, timeout=0.5))
        wait_until(lambda: cam.is_acquiring, "the recording started")
        sim.trigger(address, 2)
        with pytest.raises(SensorTimeoutError):
            recording.join()
        assert not cam.is_acquiring
    with Recording(tmp_path / "rec") as rec:
        assert len(rec) == 1 and not rec.complete
        assert "cut short: failed: " in rec.status() and "time" in rec.status()


BAD_ARGUMENTS = [(dict(count=0), ValueError), (dict(count=2**64), ValueError),
                 (dict(count=True), TypeError), (dict(count=1.0), TypeError),
                 (dict(timeout=-1), ValueError), (dict(timeout="5"), TypeError)]


@pytest.mark.parametrize("arguments,error", BAD_ARGUMENTS)
def test_wrong_arguments_are_refused_before_anything_is_written(tmp_path, params, address, sim,
                                                                arguments, error):
    with Sensor(address, params=params(EXTERNAL), profiles=2) as cam:
        with pytest.raises(error):
            cam.record(tmp_path / "rec", **arguments)
        assert not (tmp_path / "rec").exists() and not cam.is_acquiring


def test_a_folder_in_use_or_a_closed_sensor_is_refused_and_nothing_changes(tmp_path, params,
                                                                          address, sim):
    (tmp_path / "rec").mkdir()
    (tmp_path / "rec" / "heights.npy").write_bytes(b"mine")
    cam = Sensor(address, params=params(EXTERNAL), profiles=2)
    with pytest.raises(Exception, match="open"):
        cam.record(tmp_path / "other")
    assert not (tmp_path / "other").exists()
    with cam:
        with pytest.raises(FileExistsError):
            cam.record(tmp_path / "rec", count=1)
        assert not cam.is_acquiring
    assert (tmp_path / "rec" / "heights.npy").read_bytes() == b"mine"
    with pytest.raises(RecordingError):
        Recording(tmp_path / "rec")


def test_a_slow_disk_drops_images_beyond_the_bound_counted_and_the_bound_goes_after(
        tmp_path, params, address, sim, monkeypatch):
    import threading

    from corvane_tools import recording as recording_module
    from corvane_tools import sensor as sensor_module

    image_bytes = 2 * (2048 * 2 * 3 + 24)  # what record() reckons for 2 profiles of 2048
    monkeypatch.setattr(sensor_module, "_RECORD_BUFFER_BYTES", 3 * image_bytes)  # 3 images
    disk_free, first_held = threading.Event(), threading.Event()
    real_append = recording_module.RecordingWriter.append

    def slow_append(writer, image):
        if writer.images == 1:  # the disk stalls after the first image
            first_held.set()
            assert disk_free.wait(60)
        real_append(writer, image)

    monkeypatch.setattr(recording_module.RecordingWriter, "append", slow_append)
    with Sensor(address, params=params(EXTERNAL), image_type="zmap", profiles=2) as cam:
        recording = Background(lambda: cam.record(tmp_path / "rec", timeout=None))
        wait_until(lambda: cam.is_acquiring, "the recording started")
        sim.trigger(address, 2)
        sim.trigger(address, 2)
        assert first_held.wait(60)
        for _ in range(10):
            sim.trigger(address, 2)
        wait_until(lambda: cam.counters["last_completed_sequence"] == 12, "12 images completed")
        disk_free.set()
        wait_until(lambda: written(tmp_path / "rec") >= 2 and
                   cam.counters["stored"] == 0, "the images kept written")
        cam.stop()
        rec = recording.join()
        dropped = cam.counters["dropped"]
        # the bound is gone: 8 images wait untaken, none dropped
        cam.start()
        for _ in range(8):
            sim.trigger(address, 2)
        wait_until(lambda: cam.counters["stored"] == 8, "8 images stored")
        assert cam.counters["dropped"] == dropped
        cam.stop()
    sequences = [image.sequence for image in rec]
    skipped = [image.skipped for image in rec]
    assert dropped > 0 and sum(skipped) == dropped == 12 - len(rec)
    assert sequences[0] == 1 and sequences[-1] == 12 and rec.manifest["skipped"] == dropped
    assert all(b - a - 1 == s for a, b, s in zip(sequences, sequences[1:], skipped[1:]))
