"""Concurrent delivery, hand-out and clearing: no crash, no foreign values.

Not timed: the loops run a fixed number of rounds and every wait has a
generous bound."""

import threading

import numpy as np

from veltrane_ctypes import ERROR_NONE, fill, image_size

WIDTH = 64
PACKET = 25
EXPECTED = 100


def packet_value(sensor_number, k):
    # Odd values for the first sensor, even for the second; never 0xBEEF.
    return (2 * k + sensor_number) % 40000 + 1


def deliverer(sensor, sensor_number, stop, errors):
    k = 0
    while not stop.is_set():
        block = np.full((PACKET, WIDTH), packet_value(sensor_number, k), dtype=np.uint16)
        try:
            if sensor.deliver_profile(1, block) != 0:
                errors.append(f"packet {k} of sensor {sensor_number} not handled")
                return
        except Exception as error:  # reported by the main thread
            errors.append(repr(error))
            return
        k += 1


def check_image(lib, image, sensor_number):
    width, height = image_size(lib, image)
    assert (width, height) == (WIDTH, EXPECTED)
    got, buffer = fill(lib, image, width * height)
    assert got == width * height
    rows = buffer.reshape(height, width)
    # Each profile is one delivered row: constant, of this sensor's parity.
    assert np.all(rows == rows[:, :1])
    assert np.all((rows[:, 0].astype(np.int64) - 1) % 2 == sensor_number)


def test_two_sensors_delivering_while_the_caller_reads_and_clears(bridge, lib):
    sensors = [bridge.sensor(name=f"stress{i}") for i in range(2)]
    for sensor in sensors:
        sensor.connect()
        sensor.set_expected_profiles(EXPECTED)
    stop = threading.Event()
    errors = []
    threads = [threading.Thread(target=deliverer, args=(s, i, stop, errors), daemon=True)
               for i, s in enumerate(sensors)]
    for thread in threads:
        thread.start()
    try:
        for round_number in range(150):
            for number, sensor in enumerate(sensors):
                assert sensor.call("sensor_wait_for_acquisition_cycle", 1, 60000, 1) == 0
                assert bridge.last_error()[0] == ERROR_NONE
                assert sensor.full_image_count() >= 0
                image = sensor.last_image()
                if image:
                    check_image(lib, image, number)
                copy = sensor.call("sensor_allocate_last_image_data")
                lib.deallocate_sensor_image_data(copy)
                if round_number % 3 == number:
                    sensor.clear()
            assert not errors
    finally:
        stop.set()
        for thread in threads:
            thread.join(60)
    assert not errors
    bridge.log()


def test_free_running_acquisitions_hand_out_identical_images(bridge, lib):
    sensors = [bridge.sensor(name=f"run{i}") for i in range(2)]
    for sensor in sensors:
        sensor.connect()
        assert sensor.call("sensor_configure_3d_image_acquisition", 200, 0) == 0
        assert sensor.call("sensor_start_acquisition") == 0
    references = [None, None]
    try:
        for round_number in range(12):
            for number, sensor in enumerate(sensors):
                sensor.clear()
                assert sensor.call("sensor_wait_for_acquisition_cycle", 1, 60000, 2) == 0
                assert bridge.last_error()[0] == ERROR_NONE
                image = sensor.last_image()
                assert image
                width, height = image_size(lib, image)
                got, buffer = fill(lib, image, width * height)
                assert got == width * height == buffer.size
                # Every image of an acquisition carries the same values.
                if references[number] is None:
                    references[number] = buffer.copy()
                np.testing.assert_array_equal(buffer, references[number])
    finally:
        for sensor in sensors:
            sensor.call("sensor_stop_acquisition")
    bridge.log()
