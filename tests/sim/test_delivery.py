"""Generated delivery: acquisition types, packets, time-out, continuous images,
stop, determinism, trigger mode; injected deliveries through corvane_sim."""

import contextlib
import ctypes
import struct
import threading
import time

import numpy as np
import pytest

import corvane_sim
from sim_support import ASAN_PRELOADED, PATIENCE_S, address_of, by, configure, lib, make_record, run_script


def run_until(api, record, count):
    assert lib.SR_API_StartAcquisition(by(record)) == 0
    api.rx.wait_for(lambda rx: len(rx.packets) >= count)
    assert lib.SR_API_StopAcquisition(by(record)) == 0
    return list(api.rx.packets)


@pytest.mark.parametrize(
    "acq,image_setting,kind,image_type,carried",
    [
        (0, "profile_image_type = 1", "profile", 1, (True, False, False)),
        (0, "profile_image_type = 9", "profile", 9, (True, True, False)),
        (0, "profile_image_type = 3", "profile", 3, (True, True, True)),
        (4, "zmap_image_type = 10", "zmap", 10, (True, False, False)),
        (4, "zmap_image_type = 11", "zmap", 11, (True, True, False)),
        (4, "zmap_image_type = 12", "zmap", 12, (True, True, True)),
    ],
)
def test_image_types_and_blocks(api, record, tmp_path, acq, image_setting, kind, image_type, carried):
    configure(record, tmp_path, f"[acquisition]\ntype = {acq}\nprofiles = 60\nprofile_rate = 0\n{image_setting}\n"
                                "[roi]\nwidth = 300\n")
    packet = run_until(api, record, 1)[0]
    assert (packet.kind, packet.image_type, packet.profiles, packet.width) == (kind, image_type, 60, 300)
    for block, has_data in zip(packet.blocks, carried):
        assert block.shape == (60, 300)
        assert bool(block.any()) == has_data  # blocks the type does not carry are zeros
    main = packet.blocks[0]
    assert 0 < (main == 0).mean() < 0.5  # some invalid (occluded) points, mostly valid


def test_packets_split_images_and_images_repeat_identically(api, record, tmp_path):
    configure(record, tmp_path, "[acquisition]\nprofiles = 100\npacket_size = 30\nprofile_rate = 0\n"
                                "[roi]\nwidth = 64\n")
    packets = run_until(api, record, 8)
    assert [p.profiles for p in packets[:8]] == [30, 30, 30, 10, 30, 30, 30, 10]
    first = np.vstack([p.blocks[0] for p in packets[:4]])
    second = np.vstack([p.blocks[0] for p in packets[4:8]])
    assert np.array_equal(first, second)
    stats = corvane_sim.stats(address_of(record))
    assert stats["images_delivered"] >= 2 and stats["packets_delivered"] >= 8


def test_receiver_may_write_the_profile_block(api, record, tmp_path):
    configure(record, tmp_path, "[acquisition]\nprofiles = 20\nprofile_rate = 0\n[roi]\nwidth = 32\n")
    api.rx.scribble = True  # every packet is overwritten after it was recorded
    packets = run_until(api, record, 3)
    assert packets[0].blocks[0].max() < 0xFFFF
    assert all(np.array_equal(packets[0].blocks[0], p.blocks[0]) for p in packets[1:3])


@pytest.mark.parametrize("acq,image_setting", [(0, "profile_image_type = 1"), (4, "zmap_image_type = 10")])
# within a page, whole pages, ragged ends; blocks of one huge page exactly and of more than one
@pytest.mark.parametrize("width,profiles", [(32, 20), (2048, 20), (301, 37), (2048, 512), (2047, 613)])
def test_blocks_the_type_does_not_carry_are_zeros_again_after_the_receiver_wrote_them(
        api, record, tmp_path, acq, image_setting, width, profiles):
    configure(record, tmp_path, f"[acquisition]\ntype = {acq}\nprofiles = {profiles}\nprofile_rate = 0\n"
                                f"{image_setting}\n[roi]\nwidth = {width}\n")
    api.rx.scribble_all = True  # every block of every packet overwritten after it was recorded
    packets = run_until(api, record, 4)
    assert all(p.blocks[0].any() for p in packets)
    assert not any(block.any() for p in packets for block in p.blocks[1:])


def test_blocks_grow_between_acquisitions_of_one_connection(api, record, tmp_path):
    # The delivery thread keeps its blocks from packet to packet and grows
    # them for a larger image; a grown block is written whole again.
    sizes = [(64, 20, 1), (2048, 700, 1), (2048, 700, 3), (32, 5, 1)]
    api.rx.scribble_all = True  # a block the next type does not carry must not keep the receiver's values
    for width, profiles, image_type in sizes:
        configure(record, tmp_path, f"[acquisition]\nprofiles = {profiles}\nprofile_rate = 0\n"
                                    f"profile_image_type = {image_type}\n[roi]\nwidth = {width}\n")
        with api.rx.lock:
            api.rx.packets.clear()
        packets = run_until(api, record, 2)
        for packet in packets[:2]:
            assert (packet.profiles, packet.width) == (profiles, width)
            assert all(block.shape == (profiles, width) for block in packet.blocks)
            assert [bool(block.any()) for block in packet.blocks] == [True, image_type == 3, image_type == 3]
        assert np.array_equal(packets[0].blocks[0], packets[1].blocks[0])


@pytest.mark.parametrize("seed_a,seed_b,equal", [(1, 1, True), (1, 2, False)])
def test_data_are_deterministic_per_seed(api, tmp_path, seed_a, seed_b, equal):
    images = []
    for seed in (seed_a, seed_b):
        r = make_record()
        assert lib.SR_API_ConnectSensor(by(r), 5) == 0
        configure(r, tmp_path, f"[acquisition]\nprofiles = 50\nprofile_rate = 0\n[scene]\nseed = {seed}\n")
        api.rx.packets.clear()
        images.append(run_until(api, r, 1)[0].blocks[0])
    assert np.array_equal(images[0], images[1]) == equal


def test_packet_time_out_delivers_partial_packets(api, record, tmp_path):
    # 200 profiles/s, packets of 100 (half a second), time-out 100 ms.
    configure(record, tmp_path, "[acquisition]\nprofiles = 100\npacket_size = 100\npacket_timeout_ms = 100\n"
                                "profile_rate = 200\n[roi]\nwidth = 16\n")
    packets = run_until(api, record, 3)
    assert all(0 < p.profiles < 100 for p in packets[:3])


def test_profile_rate_paces_delivery(api, record, tmp_path):
    configure(record, tmp_path, "[acquisition]\nprofiles = 50\npacket_size = 10\nprofile_rate = 100\n"
                                "[roi]\nwidth = 16\n")
    started = time.monotonic()
    run_until(api, record, 3)
    assert time.monotonic() - started >= 0.25  # 30 profiles at 100/s take 0.3 s


def test_default_rate_delivers_1000_profiles_well_under_a_second(api, record):
    started = time.monotonic()
    run_until(api, record, 1)
    assert api.rx.packets[0].profiles == 1000
    assert time.monotonic() - started < PATIENCE_S


def test_default_rate_takes_1000_profiles_within_half_a_second(api, record):
    # The meta-data time stamps come from the rate that paces the delivery.
    assert lib.SR_API_SetMetaDataExportEnabled(by(record), True) == 0
    packet = run_until(api, record, 1)[0]
    assert packet.profiles == 1000
    stamps = [struct.unpack_from("<Q", packet.meta, 24 * i)[0] for i in (1, 999)]
    assert 0 < stamps[0] < stamps[1] < 500_000


def test_stop_ends_delivery_and_no_callback_follows(api, record, tmp_path):
    configure(record, tmp_path, "[acquisition]\nprofiles = 10\npacket_size = 1\nprofile_rate = 0\n"
                                "[roi]\nwidth = 8\n")
    run_until(api, record, 20)
    count = api.rx.packet_count()
    assert not corvane_sim.stats(address_of(record))["acquiring"]
    time.sleep(0.05)
    assert api.rx.packet_count() == count
    assert lib.SR_API_StopAcquisition(by(record)) == 0  # stopping again is fine


def test_meta_data_per_profile(api, record, tmp_path):
    configure(record, tmp_path, "[acquisition]\nprofiles = 5\nprofile_rate = 0\nmeta_data = true\n[roi]\nwidth = 8\n")
    packets = run_until(api, record, 2)
    assert packets[0].extra == (24,)
    counters = [struct.unpack_from("<QIIIi", p.meta, 24 * i)[1] for p in packets[:2] for i in range(5)]
    assert counters == list(range(10))
    assert lib.SR_API_SetMetaDataExportEnabled(by(record), False) == 0
    api.rx.packets.clear()
    assert run_until(api, record, 1)[0].extra == (0,)


def test_point_cloud_in_mm_with_invalid_points(api, record, tmp_path):
    configure(record, tmp_path, "[acquisition]\ntype = 5\nprofiles = 40\npacket_size = 20\nprofile_rate = 0\n"
                                "transport_resolution = 0.5\n[roi]\norigin_x = 1000\nwidth = 48\n")
    packet = run_until(api, record, 1)[0]
    coords, intensity, thickness, pidx, cidx = packet.blocks
    assert packet.width == 20 * 48 and packet.profiles == 20
    invalid = coords[:, 0] == -1000000.0
    assert invalid.any() and not invalid.all()
    assert np.all(np.abs(coords[~invalid, 0]) < 60)  # x in mm around the centre
    assert np.allclose(coords[:, 1], pidx * 0.5)
    assert np.array_equal(cidx[:48], np.arange(48))


def test_live_frames_of_region_height(api, record, tmp_path):
    configure(record, tmp_path, "[acquisition]\ntype = 7\nprofile_rate = 0\n[roi]\nwidth = 100\nheight = 300\n")
    packets = run_until(api, record, 2)
    frame = packets[0].blocks[0]
    assert (packets[0].kind, packets[0].image_type, frame.shape) == ("live", 0, (300, 100))
    assert frame.max() > 100  # the laser line is visible
    assert np.array_equal(frame, packets[1].blocks[0])


def test_callbacks_of_one_sensor_never_overlap(api, record, tmp_path):
    configure(record, tmp_path, "[acquisition]\nprofiles = 10\npacket_size = 1\nprofile_rate = 0\n[roi]\nwidth = 8\n")
    inside = []
    overlap = []
    lock = threading.Lock()

    def hook(kind, _record):
        with lock:
            if inside:
                overlap.append(kind)
            inside.append(kind)
        time.sleep(0.0005)
        with lock:
            inside.pop()

    api.rx.hook = hook
    assert lib.SR_API_StartAcquisition(by(record)) == 0
    block = np.ones((2, 8), np.uint16)
    workers = [threading.Thread(target=lambda: [corvane_sim.deliver_profile_packet(address_of(record), 1, block)
                                                for _ in range(20)]) for _ in range(3)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(PATIENCE_S)
    assert lib.SR_API_StopAcquisition(by(record)) == 0
    assert not overlap
    assert len({p.thread for p in api.rx.packets}) == 1


def test_filters_from_inside_the_profile_callback_are_journaled(api, record, tmp_path):
    configure(record, tmp_path, "[acquisition]\nprofiles = 4\nprofile_rate = 0\n[roi]\nwidth = 16\n")
    buf = (ctypes.c_uint16 * 64)()

    def hook(kind, _record):
        lib.SR_API_MedianFilter(3, 3, 1, 16, 4, buf, buf)

    api.rx.hook = hook
    corvane_sim.clear_journal()
    run_until(api, record, 1)
    assert "SR_API_MedianFilter(3, 3, 1, 16, 4, *, *) = 0" in corvane_sim.journal()


class TestTrigger:
    SET = ("[acquisition]\nprofiles = 6\npacket_size = 3\npacket_timeout_ms = 0\n[roi]\nwidth = 8\n"
           "[trigger]\nmode = \"external\"\ndivider = 2\ndelay = {delay}\ndirection = {direction}\n")

    def started(self, api, record, tmp_path, delay=0, direction=0):
        configure(record, tmp_path, self.SET.format(delay=delay, direction=direction))
        assert lib.SR_API_StartAcquisition(by(record)) == 0

    def test_profiles_only_on_pulses(self, api, record, tmp_path):
        self.started(api, record, tmp_path)
        time.sleep(0.05)
        assert api.rx.packet_count() == 0
        corvane_sim.trigger(address_of(record), 6)  # divider 2: three profiles
        api.rx.wait_for(lambda rx: len(rx.packets) == 1)
        assert api.rx.packets[0].profiles == 3
        corvane_sim.trigger(address_of(record), 5)
        corvane_sim.trigger(address_of(record), 1)
        api.rx.wait_for(lambda rx: len(rx.packets) == 2)
        assert lib.SR_API_StopAcquisition(by(record)) == 0
        assert corvane_sim.stats(address_of(record))["trigger_pulses"] == 12

    @pytest.mark.parametrize("direction,pulses,packets", [(0, -6, 0), (1, -6, 1), (2, -6, 1), (1, 6, 0)])
    def test_direction(self, api, record, tmp_path, direction, pulses, packets):
        self.started(api, record, tmp_path, direction=direction)
        corvane_sim.trigger(address_of(record), pulses)
        if packets:
            api.rx.wait_for(lambda rx: len(rx.packets) == packets)
        else:
            time.sleep(0.05)
            assert api.rx.packet_count() == 0
        assert lib.SR_API_StopAcquisition(by(record)) == 0

    def test_delay_skips_first_pulses(self, api, record, tmp_path):
        self.started(api, record, tmp_path, delay=4)
        corvane_sim.trigger(address_of(record), 8)  # 4 skipped, 4 make two profiles
        time.sleep(0.05)
        assert api.rx.packet_count() == 0
        corvane_sim.trigger(address_of(record), 2)
        api.rx.wait_for(lambda rx: len(rx.packets) == 1)
        assert lib.SR_API_StopAcquisition(by(record)) == 0

    def test_time_out_sends_partial_packet(self, api, record, tmp_path):
        configure(record, tmp_path, self.SET.format(delay=0, direction=0).replace(
            "packet_timeout_ms = 0", "packet_timeout_ms = 50"))
        assert lib.SR_API_StartAcquisition(by(record)) == 0
        corvane_sim.trigger(address_of(record), 2)
        api.rx.wait_for(lambda rx: len(rx.packets) == 1)
        assert api.rx.packets[0].profiles == 1
        assert lib.SR_API_StopAcquisition(by(record)) == 0

    @pytest.mark.parametrize("loaded_mode", ["internal", "external"])
    def test_running_acquisition_keeps_its_mode(self, api, record, tmp_path, loaded_mode):
        self.started(api, record, tmp_path)
        configure(record, tmp_path, f"[trigger]\nmode = \"{loaded_mode}\"\n")  # loaded while running
        corvane_sim.trigger(address_of(record), 6)
        api.rx.wait_for(lambda rx: len(rx.packets) == 1)
        assert lib.SR_API_StopAcquisition(by(record)) == 0
        with pytest.raises(RuntimeError) if loaded_mode == "internal" else contextlib.nullcontext():
            corvane_sim.trigger(address_of(record), 1)  # stopped: the loaded mode counts

    def test_internal_acquisition_refuses_pulses_after_an_external_set_is_loaded(self, api, record, tmp_path):
        configure(record, tmp_path, "[acquisition]\nprofiles = 6\nprofile_rate = 100\n[roi]\nwidth = 8\n")
        assert lib.SR_API_StartAcquisition(by(record)) == 0
        configure(record, tmp_path, "[trigger]\nmode = \"external\"\n")
        with pytest.raises(RuntimeError):
            corvane_sim.trigger(address_of(record), 1)
        assert lib.SR_API_StopAcquisition(by(record)) == 0

    def test_not_in_trigger_mode_raises(self, api, record):
        with pytest.raises(RuntimeError):
            corvane_sim.trigger(address_of(record), 1)


class TestInjected:
    def test_profile_packet_passes_type_and_sizes_unchanged(self, api, record):
        profile = np.arange(12, dtype=np.uint16).reshape(3, 4)
        intensity = np.full((3, 4), 5, np.uint16)
        api.rx.image_result = 7
        assert corvane_sim.deliver_profile_packet(address_of(record), 42, profile, intensity) == 7
        p = api.rx.packets[-1]
        assert (p.kind, p.image_type, p.profiles, p.width) == ("profile", 42, 3, 4)
        assert np.array_equal(p.blocks[0], profile) and np.array_equal(p.blocks[1], intensity)
        assert not p.blocks[2].any()
        assert p.thread != threading.get_ident()

    def test_zmap_packet_and_resolutions(self, api, record):
        corvane_sim.deliver_zmap_packet(address_of(record), 11, np.ones((2, 5), np.uint16),
                                        vertical_resolution=0.25, horizontal_resolution=0.5)
        p = api.rx.packets[-1]
        assert (p.kind, p.image_type, p.profiles, p.width, p.extra) == ("zmap", 11, 2, 5, (0.25, 0.5))

    def test_live_frame(self, api, record):
        frame = np.arange(6, dtype=np.uint8).reshape(2, 3)
        corvane_sim.deliver_live_frame(address_of(record), frame)
        p = api.rx.packets[-1]
        assert (p.kind, p.image_type, p.profiles, p.width) == ("live", 0, 2, 3)
        assert np.array_equal(p.blocks[0], frame)

    def test_point_cloud_missing_arrays_are_null(self, api, record):
        coords = np.array([[1, 2, 3], [-1000000.0, 0, 0]], np.float32)
        corvane_sim.deliver_point_cloud(address_of(record), coords, 1, profile_index=[0, 0])
        p = api.rx.packets[-1]
        assert p.width == 2 and p.profiles == 1
        assert np.array_equal(p.blocks[0], coords)
        assert p.blocks[1] is None and p.blocks[2] is None and p.blocks[4] is None
        assert list(p.blocks[3]) == [0, 0]

    def test_works_while_acquiring_and_is_counted(self, api, record):
        assert lib.SR_API_StartAcquisition(by(record)) == 0
        corvane_sim.deliver_profile_packet(address_of(record), 1, np.zeros((1, 2), np.uint16))
        assert lib.SR_API_StopAcquisition(by(record)) == 0
        assert corvane_sim.stats(address_of(record))["injected_packets"] == 1

    def test_without_callback_raises(self, api, record):
        null = ctypes.cast(None, type(api.callbacks[1]))
        assert lib.SR_API_RegisterPilImageCB(null) == 0
        with pytest.raises(RuntimeError):
            corvane_sim.deliver_profile_packet(address_of(record), 1, np.zeros((1, 2), np.uint16))

    @pytest.mark.parametrize("register,index,deliver", [
        ("SR_API_RegisterZilImageCB", 2,
         lambda a: corvane_sim.deliver_zmap_packet(a, 10, np.zeros((1, 2), np.uint16))),
        ("SR_API_RegisterLiveImageCB", 3, lambda a: corvane_sim.deliver_live_frame(a, np.zeros((1, 2), np.uint8))),
        ("SR_API_RegisterPointCloudCB", 4,
         lambda a: corvane_sim.deliver_point_cloud(a, np.zeros((1, 3), np.float32), 1)),
    ], ids=["zmap", "live", "cloud"])
    def test_other_deliveries_without_callback_raise(self, api, record, register, index, deliver):
        assert getattr(lib, register)(ctypes.cast(None, type(api.callbacks[index]))) == 0
        with pytest.raises(RuntimeError):
            deliver(address_of(record))
        assert not api.rx.packets

    def test_bad_shapes_raise(self, api, record):
        with pytest.raises(ValueError):
            corvane_sim.deliver_profile_packet(address_of(record), 1, np.zeros(4, np.uint16))
        with pytest.raises(ValueError):
            corvane_sim.deliver_profile_packet(address_of(record), 1, np.zeros((2, 2)), intensity=np.zeros((2, 3)))


_HUGE_PACKET_SCRIPT = r"""
import ctypes, resource, sys, time
sys.path.insert(0, sys.argv[1])
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, resource.RLIM_INFINITY))
import corvane_sim
from sim_support import Api, address_of, lib, make_record
api = Api()
api.start()
r = make_record()
assert lib.SR_API_ConnectSensor(ctypes.byref(r), 5) == 0
# One packet of a million full-width profiles: 4 GB per block, more than the process may have.
with open(sys.argv[2], "w") as params:
    params.write("[acquisition]\nprofiles = 1000000\nprofile_rate = 0\n")
assert lib.SR_API_LoadParameterSetFromFile(ctypes.byref(r), sys.argv[2].encode()) == 0
assert lib.SR_API_StartAcquisition(ctypes.byref(r)) == 0
deadline = time.monotonic() + 20
while corvane_sim.stats(address_of(r))["packets_dropped"] == 0 and time.monotonic() < deadline:
    time.sleep(0.01)
assert lib.SR_API_StopAcquisition(ctypes.byref(r)) == 0
assert corvane_sim.stats(address_of(r))["packets_dropped"] > 0
assert lib.SR_API_Exit() == 0
print("survived")
"""


@pytest.mark.skipif(ASAN_PRELOADED, reason="the address-space limit defeats ASan")
def test_a_packet_too_large_for_memory_is_dropped_not_fatal(tmp_path):
    done = run_script(tmp_path, _HUGE_PACKET_SCRIPT, tmp_path / "huge.toml")
    assert done.returncode == 0, done.stderr
    assert "survived" in done.stdout
