"""Counted references to records through ctypes: a record taken, the store
cleared, the record filled correctly; the record limit; the metadata the
records carry (from injected packets and from free-running acquisitions);
the counters against the virtual sensor's own statistics."""

import numpy as np
import pytest

from veltrane_ctypes import STATUS, Background, counters, take_record, wait_for_record

WIDTH = 8


def packet(profiles, first=0):
    values = np.arange(first, first + profiles * WIDTH, dtype=np.uint32) % 65536
    return values.astype(np.uint16).reshape(profiles, WIDTH)


@pytest.fixture
def sensor(bridge):
    return bridge.expecting("records", 4)


def test_a_record_taken_survives_a_clear_and_fills_every_plane(sensor, lib, sim):
    profile, intensity, thickness = packet(4, 0), packet(4, 1000), packet(4, 2000)
    assert sensor.deliver_profile(3, profile, intensity, thickness) == 0
    status, record = take_record(lib, sensor.handle, 1)
    assert status == "STATUS_OK"
    with record:
        sensor.clear()
        assert sensor.deliver_profile(3, packet(4, 7), packet(4, 7), packet(4, 7)) == 0
        np.testing.assert_array_equal(record.plane("PLANE_PROFILE"), profile.ravel())
        np.testing.assert_array_equal(record.plane("PLANE_INTENSITY"), intensity.ravel())
        np.testing.assert_array_equal(record.plane("PLANE_LASER_LINE_THICKNESS"), thickness.ravel())
        assert record.plane("PLANE_ZMAP").size == 0
        info = record.info()
        assert (info["sequence"], info["completion"], info["width"], info["height"]) == (1, 1, WIDTH, 4)
        assert info["image_type"] == 3
        assert "RECORD_COMPLETE" in info["flags"]
    assert take_record(lib, sensor.handle, 1) == ("STATUS_RECORD_CLEARED", None)
    assert take_record(lib, sensor.handle, 3) == ("STATUS_NO_RECORD", None)
    status, newest = take_record(lib, sensor.handle, 0)
    with newest:
        assert newest.info()["sequence"] == 2


def test_zmap_records_carry_the_resolutions_of_their_first_packet(sensor, lib, sim):
    sim.deliver_zmap_packet(sensor.address, 11, packet(2), packet(2), vertical_resolution=0.005,
                            horizontal_resolution=0.25)
    sim.deliver_zmap_packet(sensor.address, 11, packet(2), packet(2), vertical_resolution=9.0,
                            horizontal_resolution=9.0)
    status, record = take_record(lib, sensor.handle)
    with record:
        info = record.info()
    assert "RECORD_ZMAP_RESOLUTION" in info["flags"]
    assert info["zmap_vertical_resolution"] == pytest.approx(0.005)
    assert info["zmap_horizontal_resolution"] == 0.25
    assert info["packets"] == 2
    assert info["first_packet_ns"] <= info["last_packet_ns"] <= lib.veltrane_steady_clock_ns()


def test_the_limit_drops_the_oldest_complete_record_and_counts_it(sensor, lib):
    assert sensor.call("veltrane_sensor_set_record_limit", 3) == 0
    for value in range(6):
        assert sensor.deliver_profile(1, packet(4, value)) == 0
    state = counters(lib, sensor.handle)
    assert (state["records_stored"], state["records_dropped"], state["records_completed"]) == (3, 3, 6)
    assert [take_record(lib, sensor.handle, n)[0] for n in range(1, 7)] == \
        ["STATUS_RECORD_DROPPED"] * 3 + ["STATUS_OK"] * 3
    # Back to no limit: nothing more is dropped.
    assert sensor.call("veltrane_sensor_set_record_limit", 0) == 0
    for value in range(3):
        assert sensor.deliver_profile(1, packet(4, value)) == 0
    assert counters(lib, sensor.handle)["records_stored"] == 6
    assert sensor.call("veltrane_sensor_set_record_limit", -1) == STATUS["STATUS_INVALID_ARGUMENT"]


def test_fills_on_several_threads_while_another_clears_are_whole(sensor, lib):
    blocks = [packet(4, 100 * value) for value in range(8)]

    def produce():
        for round in range(400):
            sensor.deliver_profile(1, blocks[round % 8])

    def read():
        seen = 0
        for _ in range(400):
            status, record = take_record(lib, sensor.handle)
            if record is None:
                continue
            with record:
                values = record.plane("PLANE_PROFILE").reshape(4, WIDTH)
            assert any(np.array_equal(values, b) for b in blocks)
            seen += 1
        return seen

    def clear():
        for _ in range(400):
            sensor.clear()

    threads = [Background(produce), Background(clear)] + [Background(read) for _ in range(3)]
    results = [thread.join(timeout=120) for thread in threads]
    assert sum(results[2:]) > 0


def parameter_set(tmp_path, text):
    path = tmp_path / "params.toml"
    path.write_text(text)
    return str(path).encode()


def run_acquisition(sensor, lib, params, images=2):
    """Loads, configures and starts through the status-returning forms, waits
    for `images` records, stops; returns the counters."""
    assert sensor.call("veltrane_sensor_load_parameter_set", params) == 0
    assert sensor.call("veltrane_sensor_configure_image_acquisition", 10, 0) == 0
    assert sensor.call("veltrane_sensor_start_acquisition") == 0
    assert wait_for_record(lib, sensor.handle, count=images, timeout_ms=60000)[0] == "STATUS_OK"
    assert sensor.call("veltrane_sensor_stop_acquisition") == 0


def test_free_running_records_carry_region_transport_and_meta_data(bridge, lib, sim, tmp_path):
    sensor = bridge.sensor(name="metadata")
    sensor.connect()
    params = parameter_set(tmp_path, "[acquisition]\nprofile_rate = 0\ntransport_resolution = 0.25\n"
                                     "meta_data = true\n"
                                     "[roi]\norigin_x = 100\nwidth = 64\norigin_y = 20\nheight = 300\n")
    run_acquisition(sensor, lib, params)
    status, record = take_record(lib, sensor.handle, 1)
    with record:
        info = record.info()
        meta = record.plane("PLANE_META_DATA", dtype=np.uint8)
    assert {"RECORD_TRANSPORT_RESOLUTION", "RECORD_ORIGIN", "RECORD_COMPLETE"} <= info["flags"]
    assert info["transport_resolution"] == 0.25
    assert (info["origin_x"], info["origin_y"], info["width"], info["height"]) == (100, 20, 64, 10)
    assert info["packets"] == 1  # the configuration asks for one packet per image
    # The virtual sensor's 24 bytes per profile: time, profile counter, image,
    # profile in the image, trigger count.
    assert info["meta_data_size"] == 24
    rows = np.frombuffer(meta.tobytes(), dtype=[("timestamp_us", "<u8"), ("profile_counter", "<u4"),
                                                ("image_index", "<u4"), ("profile_in_image", "<u4"),
                                                ("trigger_count", "<i4")])
    assert rows.size == 10
    np.testing.assert_array_equal(rows["profile_in_image"], np.arange(10))
    assert np.all(np.diff(rows["timestamp_us"].astype(np.int64)) >= 0)


def test_counters_match_what_the_virtual_sensor_delivered(bridge, lib, sim, tmp_path):
    sensor = bridge.sensor(name="counted")
    sensor.connect()
    params = parameter_set(tmp_path, "[acquisition]\nprofile_rate = 0\n")
    run_acquisition(sensor, lib, params, images=5)
    delivered = sim.stats(sensor.address)
    state = counters(lib, sensor.handle)
    assert state["packets"] == delivered["packets_delivered"] > 0
    assert state["profiles"] == delivered["profiles_delivered"]
    # Whole images only count as completed (an image may have been cut by the stop).
    assert delivered["images_delivered"] <= state["records_completed"] + 1
    assert state["records_completed"] >= 5
    assert state["records_dropped"] == state["packets_dropped"] == state["error_messages"] == 0
    sensor.clear()
    cleared = counters(lib, sensor.handle)
    assert cleared["records_stored"] == 0
    assert {k: v for k, v in cleared.items() if k != "records_stored"} == \
        {k: v for k, v in state.items() if k != "records_stored"}

