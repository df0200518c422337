"""grab and stream: each complete image once, in sequence order, with what
was skipped counted; images own their arrays and planes; the store bounded
by max_images; waits ended by other threads; several threads on one object.

Packets are injected through corvane_sim into a sensor in external trigger
mode, so the images are exactly those the test delivers."""
import ctypes
import threading

import numpy as np
import pytest

from corvane_tools import Sensor, SensorError, SensorStateError, _bridge
from corvane_tools._bridge import STATUS
from sensor_support import EXTERNAL, GUARD_S, Background, wait_until

PROFILES, WIDTH = 6, 32


@pytest.fixture
def cam(address, params, sim):
    cam = Sensor(address, params=params(EXTERNAL), profiles=PROFILES)
    cam.open()
    yield cam
    cam.close()


def deliver(sim, cam, value, image_type=10, **planes):
    """One whole ZMap image of `value`s (one packet)."""
    zmap = np.full((PROFILES, WIDTH), value, np.uint16)
    assert sim.deliver_zmap_packet(cam.address, image_type, zmap, vertical_resolution=0.25,
                                   horizontal_resolution=0.125, **planes) == 0


def test_images_come_in_order_each_once_and_own_their_arrays(cam, sim):
    cam.start()
    for value in (1, 2, 3):
        deliver(sim, cam, value)
    images = list(cam.stream(count=3, timeout=GUARD_S))
    assert [int(i.heights[0, 0]) for i in images] == [1, 2, 3]
    assert [i.sequence for i in images] == [1, 2, 3]
    assert [i.skipped for i in images] == [0, 0, 0]
    first, second = images[0].heights, images[1].heights
    assert not np.shares_memory(first, second) and first.flags.writeable
    deliver(sim, cam, 4)
    later = cam.grab(timeout=GUARD_S)
    assert int(later.heights[0, 0]) == 4 and np.all(first == 1)  # nothing overwritten
    assert later.resolution == (0.125, 0.1, 0.25)  # the ZMap callback's and the transport
    assert later.received_at >= later.first_packet_at > 0
    assert cam.counters["stored"] == 0  # what was handed out left the store
    cam.stop()


def test_a_slow_consumer_with_max_images_skips_the_oldest_and_counts_them(cam, sim):
    cam.max_images = 2
    cam.start()
    for value in range(1, 7):
        deliver(sim, cam, value)
    counters = cam.counters
    # Two waiting and room for the one arriving: the oldest three went.
    assert counters["stored"] == 3 and counters["dropped"] == 3
    images = list(cam.stream(count=3, timeout=GUARD_S))
    assert [int(i.heights[0, 0]) for i in images] == [4, 5, 6]
    assert [i.skipped for i in images] == [3, 0, 0]
    assert cam.counters["skipped"] == 3 and cam.counters["images"] == 6
    cam.stop()


def test_without_max_images_a_consumer_that_falls_behind_loses_nothing(cam, sim):
    cam.start()
    for value in range(1, 41):
        deliver(sim, cam, value)
    values = [int(i.heights[0, 0]) for i in cam.stream(count=40, timeout=GUARD_S)]
    assert values == list(range(1, 41))
    assert cam.counters["dropped"] == cam.counters["skipped"] == 0
    cam.stop()


@pytest.mark.parametrize("image_type, carried", [(10, ()), (11, ("intensity",)),
                                                 (12, ("intensity", "laser_line_thickness"))])
def test_the_planes_the_image_data_type_carries_are_there(cam, sim, image_type, carried):
    cam.start()
    planes = {"intensity": np.full((PROFILES, WIDTH), 700, np.uint16),
              "laser_line_thickness": np.arange(PROFILES * WIDTH, dtype=np.uint16).reshape(PROFILES, WIDTH)}
    deliver(sim, cam, 9, image_type, **planes)
    image = cam.grab(timeout=GUARD_S)
    cam.stop()
    assert image.kind == "zmap" and image.image_data_type == image_type
    for name in ("intensity", "laser_line_thickness"):
        plane = getattr(image, name)
        if name in carried:
            np.testing.assert_array_equal(plane, planes[name])
        else:
            assert plane is None


def test_profile_images_carry_meta_data_as_a_structured_array(address, params):
    path = params("[acquisition]\nprofile_rate = 0\nmeta_data = true\nprofile_image_type = 9\n"
                  "[roi]\nwidth = 64\n")
    with Sensor(address, params=path, image_type="profile", profiles=10) as cam:
        image = cam.grab(timeout=GUARD_S)
    assert image.kind == "profile" and image.intensity is not None
    assert image.meta is not None and image.meta.shape == (10,)
    np.testing.assert_array_equal(image.meta["profile_in_image"], np.arange(10))
    assert image.resolution == (0.05, 0.1, 0.05 / 16)  # from the sensor model's table


def test_a_stream_ends_when_another_thread_stops_the_acquisition(cam, sim):
    cam.start()
    deliver(sim, cam, 1)
    seen = []

    def consume():
        for image in cam.stream(timeout=None):
            seen.append(int(image.heights[0, 0]))

    consumer = Background(consume)
    wait_until(lambda: seen == [1], "the first image was taken")
    cam.stop()
    consumer.join()  # ended, no exception
    assert seen == [1] and not cam.is_acquiring


@pytest.mark.parametrize("stored_at_stop", [0, 2])
def test_a_stop_while_the_consumer_handles_an_image_ends_the_stream(cam, sim, stored_at_stop):
    # No wait runs at the stop, so none is ended by it: the next one must
    # still see it (without a time-out of its own the stream never ended).
    cam.start()
    deliver(sim, cam, 1)
    handling, stopped = threading.Event(), threading.Event()
    seen = []

    def consume():
        for image in cam.stream(timeout=None):
            seen.append(int(image.heights[0, 0]))
            if len(seen) == 1:
                handling.set()
                assert stopped.wait(GUARD_S)

    consumer = Background(consume)
    assert handling.wait(GUARD_S)
    for value in range(2, 2 + stored_at_stop):
        deliver(sim, cam, value)
    cam.stop()
    stopped.set()
    consumer.join()
    # Images stored before the stop are still handed out, in order.
    assert seen == list(range(1, 2 + stored_at_stop)) and not cam.is_acquiring
    assert cam.counters["stored"] == 0


def test_close_on_another_thread_ends_a_grab_and_frees_the_sensor(cam, sim):
    waiting = Background(lambda: cam.grab(timeout=None))
    wait_until(lambda: cam.is_acquiring, "the grab started the acquisition")
    cam.close()
    with pytest.raises(SensorStateError):
        waiting.join()
    assert not cam.is_open
    assert not sim.stats(cam.address)["connected"]


def test_the_connection_lost_during_a_wait_is_a_sensor_error(cam, sim):
    waiting = Background(lambda: cam.grab(timeout=None))
    wait_until(lambda: cam.is_acquiring, "the grab started the acquisition")
    sim.set_present(cam.address, False)
    with pytest.raises(SensorError) as lost:
        waiting.join()
    assert lost.value.text  # the bridge's text for the lost connection
    sim.set_present(cam.address, True)


def _lost_during_a_wait(cam, sim):
    waiting = Background(lambda: cam.grab(timeout=None))
    wait_until(lambda: _waits_running(cam), "the grab waits")
    sim.set_present(cam.address, False)
    with pytest.raises(SensorError) as lost:
        waiting.join()
    sim.set_present(cam.address, True)
    return lost.value


def _waits_running(cam):
    counters = _bridge.Counters()
    counters.size = ctypes.sizeof(counters)
    assert _bridge.call("veltrane_sensor_get_counters", cam._sensor, ctypes.byref(counters)) == 0
    return counters.waits_running


def lose_connection(cam, sim):
    """The loss, handled by the bridge before this returns: SR_API's messages
    come in order on its own thread, so the error message sent after it
    marks that the loss was handled (an error from before a wait does not
    end that wait)."""
    sim.set_present(cam.address, False)
    sim.send_message(cam.address, 3, 7, 0, "marker")
    wait_until(lambda: cam.counters["errors"] == 1, "the marker arrived")


def _lost_while_streaming(cam, sim):
    cam.start()
    deliver(sim, cam, 1)
    deliver(sim, cam, 2)  # stored at the loss: still handed out
    seen = []

    def consume():
        for image in cam.stream(timeout=GUARD_S):
            seen.append(int(image.heights[0, 0]))
            if len(seen) == 1:  # no wait runs now
                lose_connection(cam, sim)

    consumer = Background(consume)
    with pytest.raises(SensorError) as lost:
        consumer.join()
    sim.set_present(cam.address, True)
    assert seen == [1, 2]
    return lost.value


def _lost_between_grabs(cam, sim):
    cam.start()
    deliver(sim, cam, 1)
    assert int(cam.grab(timeout=GUARD_S).heights[0, 0]) == 1
    lose_connection(cam, sim)
    with pytest.raises(SensorError) as lost:
        cam.grab(timeout=GUARD_S)
    sim.set_present(cam.address, True)
    return lost.value


@pytest.mark.parametrize("lose", [_lost_while_streaming, _lost_between_grabs],
                         ids=["while-the-consumer-handles-an-image", "between-two-grabs"])
def test_a_connection_lost_between_waits_ends_as_one_lost_during_a_wait(address, params, sim,
                                                                        lose):
    with Sensor(address, params=params(EXTERNAL), profiles=PROFILES) as during:
        expected = _lost_during_a_wait(during, sim)
    assert expected.error_code == STATUS["CONNECTION_LOST"]
    with Sensor(address, params=params(EXTERNAL), profiles=PROFILES) as cam:
        error = lose(cam, sim)
        assert type(error) is type(expected) and str(error) == str(expected)
        assert not cam.is_acquiring


def test_threads_grabbing_from_one_object_get_each_image_once(cam, sim):
    cam.start()
    per_thread, threads = 25, 4
    total = per_thread * threads

    def grabber():
        return [int(cam.grab(timeout=GUARD_S).heights[0, 0]) for _ in range(per_thread)]

    grabbers = [Background(grabber) for _ in range(threads)]
    for value in range(1, total + 1):
        deliver(sim, cam, value)
    taken = [value for g in grabbers for value in g.join()]
    assert sorted(taken) == list(range(1, total + 1))
    cam.stop()


def test_no_image_of_a_fast_start_is_lost(address, params):
    # Images of 1 profile complete within microseconds of the start, before it returns.
    path = params("[acquisition]\nprofile_rate = 0\n[roi]\nwidth = 16\n")
    for _ in range(20):
        with Sensor(address, params=path, profiles=1) as cam:
            images = list(cam.stream(count=3, timeout=GUARD_S))
        assert [i.sequence for i in images] == [1, 2, 3]
        assert [i.skipped for i in images] == [0, 0, 0]


def test_grab_starts_and_stops_a_free_running_acquisition(address, params, sim):
    path = params("[acquisition]\nprofile_rate = 0\n[roi]\nwidth = 64\n")
    with Sensor(address, params=path, profiles=5) as cam:
        first = cam.grab(timeout=GUARD_S)
        assert not cam.is_acquiring and not sim.stats(address)["acquiring"]
        second = cam.grab(timeout=GUARD_S)
        assert second.sequence > first.sequence
        for count, image in enumerate(cam.stream(count=3, timeout=GUARD_S), 1):
            assert image.shape == (5, 64)
        assert count == 3 and not sim.stats(address)["acquiring"]
    assert cam.counters["images"] >= 5  # the last counts stay readable
