"""Image callbacks, record assignment, the completeness rules and hand-out."""

import numpy as np
import pytest

from veltrane_ctypes import ERROR_NONE, fill, flush_log, image_size

WIDTH = 8


def packet(profiles, first=0, width=WIDTH):
    values = np.arange(first, first + profiles * width, dtype=np.uint32) % 65536
    return values.astype(np.uint16).reshape(profiles, width)


@pytest.fixture
def sensor(bridge):
    sensor = bridge.sensor(name="store")
    sensor.connect()
    bridge.log()
    return sensor


def expect(sensor, profiles):
    sensor.set_expected_profiles(profiles)
    sensor.bridge.log()


@pytest.mark.parametrize("expected, packet_profiles, packets, records, full", [
    (100, 25, 4, 1, 1),    # four packets make one record
    (100, 25, 5, 2, 1),    # the fifth starts the next one
    (100, 30, 4, 1, 0),    # 90 < 100: the fourth joins; 120 profiles never complete
    (100, 30, 5, 2, 1),    # ... and the incomplete one still counts once a newer exists
    (100, 100, 3, 3, 3),
])
def test_record_assignment(sensor, expected, packet_profiles, packets, records, full):
    expect(sensor, expected)
    for i in range(packets):
        assert sensor.deliver_profile(1, packet(packet_profiles, i)) == 0
    out = sensor.bridge.log() + flush_log(sensor) + sensor.bridge.log()
    assert out.count("New sensor image created: ") == records
    assert f"New sensor image created: {records} ### " in out
    assert sensor.full_image_count() == full


def test_record_values_are_the_packets_in_arrival_order(sensor, lib):
    expect(sensor, 100)
    blocks = [packet(25, 1000 * i) for i in range(4)]
    for block in blocks:
        assert sensor.deliver_profile(1, block) == 0
    image = sensor.last_image()
    assert image
    assert image_size(lib, image) == (WIDTH, 100)
    result, buffer = fill(lib, image, WIDTH * 100)
    assert result == WIDTH * 100
    np.testing.assert_array_equal(buffer.reshape(100, WIDTH), np.vstack(blocks))


@pytest.mark.parametrize("image_type, blocks, complete", [
    (1, {"profile"}, True),
    (2, {"intensity"}, True),
    (3, {"profile", "intensity", "laser_line_thickness"}, True),
    (9, {"profile", "intensity"}, True),
    (5, {"profile"}, False),
])
def test_profile_image_types(sensor, lib, image_type, blocks, complete):
    expect(sensor, 4)
    p, i, llt = packet(4, 1), packet(4, 100), packet(4, 200)
    assert sensor.deliver_profile(image_type, p, i, llt) == 0
    image = sensor.last_image()
    assert bool(image) == complete
    if complete:
        result, buffer = fill(lib, image, 4 * WIDTH)
        if "profile" in blocks:
            assert result == 4 * WIDTH
            np.testing.assert_array_equal(buffer, p.ravel())
        else:
            assert result == 0


@pytest.mark.parametrize("image_type, text, planes", [
    (10, "(zmap image only)", 1),
    (11, "(zmap & intensity zmap image)", 2),
    (12, "(zmap, intensity zmap and laser line thickness zmap image)", 3),
    (13, "", 0),
])
def test_zmap_packets_log_their_kind_on_the_record_line(sensor, sim, lib, image_type, text, planes):
    expect(sensor, 4)
    z = packet(4, 7)
    assert sim.deliver_zmap_packet(sensor.address, image_type, z, packet(4, 1), packet(4, 2),
                                   vertical_resolution=0.25, horizontal_resolution=0.5) == 0
    assert sensor.bridge.lines() == [
        f"*** ZMap image packet 1 received for sensor: store width: {WIDTH} height: 4",
        "vertical Resolution [mm]: 0.25 horizontal Resolution [mm]: 0.5",
        f"New sensor image created: 1 ### {text}", "", ""]
    image = sensor.last_image()
    assert bool(image) == (planes > 0)
    if image:
        assert fill(lib, image, 4 * WIDTH, plane="profile")[0] == 0
        result, buffer = fill(lib, image, 4 * WIDTH, plane="zmap")
        assert result == 4 * WIDTH
        np.testing.assert_array_equal(buffer, z.ravel())


def test_live_frame_of_the_expected_height_makes_one_record(sensor, sim, lib):
    expect(sensor, 6)
    frame = np.arange(6 * 10, dtype=np.uint8).reshape(6, 10)
    assert sim.deliver_live_frame(sensor.address, frame) == 0
    assert sensor.bridge.lines() == [
        "*** Live image package 1 received for sensor: store height: 6 width: 10",
        "New sensor image created: 1 ### ", "", ""]
    image = sensor.last_image()
    assert image and image_size(lib, image) == (10, 6)
    assert sensor.full_image_count() == 1


def test_packet_counter_runs_over_all_image_callbacks(sensor, sim):
    expect(sensor, 2)
    sensor.deliver_profile(1, packet(2))
    sim.deliver_live_frame(sensor.address, np.zeros((2, 3), np.uint8))
    sim.deliver_zmap_packet(sensor.address, 10, packet(2))
    out = sensor.bridge.log()
    assert "*** Live image package 2 received" in out
    assert "*** ZMap image packet 3 received" in out


def test_newest_complete_record_and_count(sensor, lib):
    expect(sensor, 4)
    sensor.deliver_profile(1, packet(4, 0))
    sensor.deliver_profile(1, packet(4, 500))
    sensor.deliver_profile(1, packet(2, 900))  # newest, incomplete
    image = sensor.last_image()
    result, buffer = fill(lib, image, 4 * WIDTH)
    np.testing.assert_array_equal(buffer, packet(4, 500).ravel())
    assert sensor.full_image_count() == 2


def test_incomplete_older_record_counts_when_the_newest_is_complete(sensor):
    expect(sensor, 4)
    sensor.deliver_profile(77, packet(4))
    sensor.deliver_profile(1, packet(4))
    assert sensor.full_image_count() == 2


@pytest.mark.parametrize("count, room, result", [
    (100, 200, 100), (999, 1000, 999), (1000, 1000, 1000), (1500, 1500, 1000), (0, 10, 0),
    (-5, 10, 0)])
def test_fill_copies_at_most_count_values(sensor, lib, count, room, result):
    expect(sensor, 125)  # one plane of 1000 values in five packets
    blocks = [packet(25, 3 + 200 * i) for i in range(5)]
    for block in blocks:
        sensor.deliver_profile(1, block)
    got, buffer = fill(lib, sensor.last_image(), count, room=room)
    assert got == result
    np.testing.assert_array_equal(buffer[:result], np.vstack(blocks).ravel()[:result])
    assert np.all(buffer[result:] == 0xBEEF)


def test_header_copy(sensor, lib):
    expect(sensor, 4)
    sensor.deliver_profile(1, packet(4))
    copy = sensor.call("sensor_allocate_last_image_data")
    try:
        assert copy and copy != sensor.last_image()
        assert image_size(lib, copy) == image_size(lib, sensor.last_image())
        assert fill(lib, copy, 4 * WIDTH)[0] == 0
        assert fill(lib, copy, 4 * WIDTH, plane="zmap")[0] == 0
    finally:
        lib.deallocate_sensor_image_data(copy)
    lib.deallocate_sensor_image_data(None)


def test_empty_store_hands_out_nothing(sensor):
    assert not sensor.last_image()
    assert not sensor.call("sensor_allocate_last_image_data")
    assert sensor.full_image_count() == 0


def test_clear_empties_the_store(sensor):
    expect(sensor, 4)
    sensor.deliver_profile(1, packet(4))
    sensor.clear()
    assert not sensor.last_image()
    assert sensor.full_image_count() == 0
    # The next packet starts a fresh record.
    sensor.deliver_profile(1, packet(4))
    assert sensor.full_image_count() == 1


def test_raw_data_buffer_has_the_image_size(sensor, lib):
    expect(sensor, 4)
    sensor.deliver_profile(1, packet(4, 11))
    image = sensor.last_image()
    for allocate, free in [("allocate_profile_raw_data_buffer", "free_profile_raw_data_buffer"),
                           ("allocate_zmap_raw_data_buffer", "free_zmap_raw_data_buffer")]:
        buffer = getattr(lib, allocate)(image)
        assert buffer
        assert lib.fill_profile_raw_data(image, buffer, 4 * WIDTH) == 4 * WIDTH
        assert list(buffer[:4 * WIDTH]) == list(packet(4, 11).ravel())
        getattr(lib, free)(buffer)
    lib.free_profile_raw_data_buffer(None)
    assert sensor.bridge.last_error()[0] == ERROR_NONE
