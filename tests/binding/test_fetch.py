"""fetch_image: its errors and the buffer it shares with the arrays it returns.
Images are injected as single packets through the virtual sensor, so their
values are known."""

import ctypes
import os
import subprocess
import sys

import numpy as np
import pytest

import corvane

SmartRay = corvane.SmartRay
PROFILE_ONLY = 1  # SR_API image data type: profile block only
ZMAP_ONLY = 10    # SR_API image data type: ZMap block only


def expect_profiles(sensor, params, count, image_type=SmartRay.ImageTypeProfile):
    """Make the sensor expect images of `count` profiles, with no acquisition
    running and an empty store."""
    sensor.prepare_acquisition(params, count, image_type)
    sensor.start_acquisition()  # the bridge reads the profile count here
    sensor.stop_acquisition()
    sensor.clear_image_data_cache()


@pytest.fixture
def ready(sim, connected, params):
    expect_profiles(connected, params, 3)
    return connected


def image(height, width, start=0):
    return np.arange(start, start + height * width, dtype=np.uint16).reshape(height, width)


def test_fetch_without_an_image_raises_and_keeps_no_buffer(sensor):
    with pytest.raises(ValueError) as caught:
        sensor.fetch_image()
    assert str(caught.value) == "Empty Image. You must acquisition an image first and wait until it is done."
    assert sensor._image_buffer is None


def test_fetch_returns_the_profiles_as_rows(sim, ready, address):
    sim.deliver_profile_packet(address, PROFILE_ONLY, image(3, 4))
    fetched = ready.fetch_image()
    assert fetched.shape == (3, 4)
    assert fetched.dtype == np.ushort
    assert fetched.flags.c_contiguous
    np.testing.assert_array_equal(fetched, image(3, 4))
    assert isinstance(ready._image_buffer, ctypes.Array) and len(ready._image_buffer) == 12
    assert list(ready._image_buffer[:4]) == [0, 1, 2, 3]


def test_fetch_of_an_image_in_two_packets(sim, ready, address):
    values = image(3, 5, start=100)
    sim.deliver_profile_packet(address, PROFILE_ONLY, values[:2])
    with pytest.raises(ValueError):
        ready.fetch_image()  # 2 of 3 profiles: not complete yet
    sim.deliver_profile_packet(address, PROFILE_ONLY, values[2:])
    np.testing.assert_array_equal(ready.fetch_image(), values)


def test_fetches_of_one_size_share_the_buffer(sim, ready, address):
    sim.deliver_profile_packet(address, PROFILE_ONLY, image(3, 4))
    first = ready.fetch_image()
    buffer = ready._image_buffer
    ready.clear_image_data_cache()
    sim.deliver_profile_packet(address, PROFILE_ONLY, image(3, 4, start=500))
    second = ready.fetch_image()
    assert ready._image_buffer is buffer
    np.testing.assert_array_equal(first, image(3, 4, start=500))  # overwritten in place
    assert np.shares_memory(first, second)


def test_fetch_of_another_size_replaces_the_buffer(sim, ready, address):
    sim.deliver_profile_packet(address, PROFILE_ONLY, image(3, 4))
    first = ready.fetch_image()
    buffer = ready._image_buffer
    ready.clear_image_data_cache()
    sim.deliver_profile_packet(address, PROFILE_ONLY, image(3, 6, start=50))
    second = ready.fetch_image()
    assert ready._image_buffer is not buffer and len(ready._image_buffer) == 18
    np.testing.assert_array_equal(first, image(3, 4))  # still on the old buffer
    np.testing.assert_array_equal(second, image(3, 6, start=50))


def test_fetched_array_keeps_its_buffer_alive(sim, ready, address):
    sim.deliver_profile_packet(address, PROFILE_ONLY, image(3, 4, start=7))
    fetched = ready.fetch_image()
    ready._image_buffer = None
    np.testing.assert_array_equal(fetched, image(3, 4, start=7))


def test_fetch_reads_the_newest_complete_image(sim, ready, address):
    sim.deliver_profile_packet(address, PROFILE_ONLY, image(3, 4))
    sim.deliver_profile_packet(address, PROFILE_ONLY, image(3, 4, start=1000))
    sim.deliver_profile_packet(address, PROFILE_ONLY, image(1, 4, start=9000))  # incomplete newest
    np.testing.assert_array_equal(ready.fetch_image(), image(3, 4, start=1000))


def test_fetch_of_a_zmap(sim, connected, params, address):
    expect_profiles(connected, params, 2, SmartRay.ImageTypeZMap)
    sim.deliver_zmap_packet(address, ZMAP_ONLY, image(2, 5, start=3))
    np.testing.assert_array_equal(connected.fetch_image(), image(2, 5, start=3))


def test_fetch_without_a_prepared_image_type_sizes_the_buffer_then_refuses(sim, ready, address):
    sim.deliver_profile_packet(address, PROFILE_ONLY, image(3, 4))
    ready._image_type = -1
    with pytest.raises(ValueError) as caught:
        ready.fetch_image()
    assert str(caught.value) == "Unknow image data type."
    assert len(ready._image_buffer) == 12


def test_fetch_of_a_plane_the_record_lacks_is_an_incomplete_copy(sim, ready, address):
    sim.deliver_profile_packet(address, PROFILE_ONLY, image(3, 4))
    ready._image_type = SmartRay.ImageTypeZMap  # the record holds a profile image
    with pytest.raises(AssertionError) as caught:
        ready.fetch_image()
    assert caught.value.args == ()


def test_fetch_prepares_the_buffer_through_the_instance_with_width_then_height(sim, ready, address):
    sim.deliver_profile_packet(address, PROFILE_ONLY, image(3, 4))
    asked = []
    real = ready._prepare_image_buffer
    ready._prepare_image_buffer = lambda width, height: (asked.append((width, height)), real(width, height))
    fetched = ready.fetch_image()
    assert asked == [(4, 3)]
    np.testing.assert_array_equal(fetched, image(3, 4))
    del ready._prepare_image_buffer


def test_prepare_image_buffer_reuses_an_equal_element_count(sensor):
    sensor._prepare_image_buffer(4, 3)
    buffer = sensor._image_buffer
    assert len(buffer) == 12 and list(buffer) == [0] * 12
    buffer[0] = 9
    sensor._prepare_image_buffer(6, 2)
    assert sensor._image_buffer is buffer and buffer[0] == 9
    sensor._prepare_image_buffer(5, 3)
    assert sensor._image_buffer is not buffer and len(sensor._image_buffer) == 15


def test_prepare_image_buffer_of_a_negative_size_is_refused(sensor):
    with pytest.raises(ValueError):
        sensor._prepare_image_buffer(-1, 3)
    assert sensor._image_buffer is None


def test_incomplete_copy_under_optimisation_returns_the_buffer_as_it_holds(tmp_path, params):
    # A fresh interpreter with -O: no assertion guards the copy, so a fetch of
    # a plane the record lacks returns zeros from a new buffer and the values
    # of the earlier fetch from a reused one.
    script = tmp_path / "optimised_fetch.py"
    script.write_text(
        "import numpy as np, corvane, corvane_sim\n"
        "address = '192.168.178.34'\n"
        "s = corvane.SmartRay('opt-fetch', ip_addr=address)\n"
        "s.connect()\n"
        f"s.prepare_acquisition({params!r}, 3)\n"
        "s.start_acquisition()\n"
        "s.stop_acquisition()\n"
        "s.clear_image_data_cache()\n"
        "corvane_sim.deliver_profile_packet(address, 1, np.arange(1, 13, dtype=np.uint16).reshape(3, 4))\n"
        "s._image_type = corvane.SmartRay.ImageTypeZMap\n"
        "print('NEW', s.fetch_image().tolist())\n"
        "s._image_type = corvane.SmartRay.ImageTypeProfile\n"
        "s.fetch_image()\n"
        "s._image_type = corvane.SmartRay.ImageTypeZMap\n"
        "print('REUSED', s.fetch_image().tolist())\n"
        "s.disconnect()\n"
        "del s\n")
    result = subprocess.run([sys.executable, "-O", str(script)], capture_output=True, text=True,
                            env=dict(os.environ), timeout=120)
    assert result.returncode == 0, result.stderr
    assert "NEW [[0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]]\n" in result.stdout
    assert "REUSED [[1, 2, 3, 4], [5, 6, 7, 8], [9, 10, 11, 12]]\n" in result.stdout
