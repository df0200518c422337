"""A connected sensor that goes away (corvane_sim.set_present(address, False)),
delivery threads that stay bounded, and a delivery thread that cannot start."""

import ctypes
import os
import threading

import numpy as np
import pytest

import corvane_sim
from sim_support import (ASAN_PRELOADED, PATIENCE_S, address_of, by, configure, error_text, lib, make_record,
                         run_script)


STREAM = "[acquisition]\nprofiles = 20\npacket_size = 5\nprofile_rate = 2000\n[roi]\nwidth = 16\n"


def lost_messages(rx):
    return [m for m in rx.messages if m[1:3] == (1, 0)]


def test_going_away_mid_acquisition_acts_like_a_pulled_cable(api, record, tmp_path):
    configure(record, tmp_path, STREAM)
    assert lib.SR_API_StartAcquisition(by(record)) == 0
    api.rx.wait_for(lambda rx: len(rx.packets) >= 3)
    corvane_sim.set_present(address_of(record), False)
    assert record.status != 30  # at once, before the message arrives
    api.rx.wait_for(lambda rx: lost_messages(rx))
    (name, _, _, _, text, thread), = lost_messages(api.rx)
    assert name == "cam1" and "lost" in text
    assert thread == api.rx.packets[0].thread  # on the sensor's delivery thread
    stats = corvane_sim.stats(address_of(record))
    assert not stats["connected"] and not stats["acquiring"]
    # Nothing more arrives: a message through the same thread comes after
    # anything that was still queued there.
    count = api.rx.packet_count()
    corvane_sim.send_message(address_of(record), 2, 0, 0, "sync")
    assert api.rx.packet_count() == count

    for call in (lambda: lib.SR_API_StartAcquisition(by(record)),
                 lambda: lib.SR_API_GetSensorModelName(by(record), ctypes.create_string_buffer(32),
                                                       ctypes.create_string_buffer(16)),
                 lambda: lib.SR_API_SendParameterSetToSensor(by(record)),
                 lambda: lib.SR_API_DisconnectSensor(by(record))):
        assert call() == -5
        assert "lost" in error_text(-5)
    assert lib.SR_API_StopAcquisition(by(record)) == 0  # nothing to stop
    assert lib.SR_API_ConnectSensor(by(record), 5) == -4  # still away

    corvane_sim.set_present(address_of(record), True)
    assert lib.SR_API_ConnectSensor(by(record), 5) == 0
    assert record.status == 30 and api.rx.messages[-1][1:3] == (1, 1)
    assert lib.SR_API_StartAcquisition(by(record)) == 0
    api.rx.wait_for(lambda rx: len(rx.packets) >= count + 3)
    assert lib.SR_API_StopAcquisition(by(record)) == 0
    assert lib.SR_API_DisconnectSensor(by(record)) == 0
    assert "lost" not in (api.rx.messages[-1][4] or "")


def test_going_away_while_a_callback_holds_the_thread_does_not_wait(api, record, tmp_path):
    """Like the bridge's point-cloud hold-back: the callback returns only once
    its owner sees the acquisition end, so set_present must not wait for it."""
    configure(record, tmp_path, STREAM)
    entered, release = threading.Event(), threading.Event()

    def hold(kind, _record):
        entered.set()
        release.wait(PATIENCE_S)

    api.rx.hook = hold
    assert lib.SR_API_StartAcquisition(by(record)) == 0
    assert entered.wait(PATIENCE_S)
    done = threading.Event()
    threading.Thread(target=lambda: (corvane_sim.set_present(address_of(record), False), done.set()),
                     daemon=True).start()
    assert done.wait(PATIENCE_S), "set_present waited for the held callback"
    assert record.status == 0 and not lost_messages(api.rx)
    api.rx.hook = None
    release.set()
    api.rx.wait_for(lambda rx: lost_messages(rx))
    assert lib.SR_API_StopAcquisition(by(record)) == 0


def test_going_away_from_inside_its_own_callback(api, record, tmp_path):
    configure(record, tmp_path, STREAM)
    calls = []

    def pull(kind, rec):
        if not calls:
            calls.append(corvane_sim.set_present(address_of(record), False))

    api.rx.hook = pull
    assert lib.SR_API_StartAcquisition(by(record)) == 0
    api.rx.wait_for(lambda rx: lost_messages(rx))
    assert calls == [None] and record.status == 0
    assert lib.SR_API_StopAcquisition(by(record)) == 0


def test_every_connection_at_the_address_goes(api, tmp_path):
    first, second, other = make_record("a", "10.77.0.1"), make_record("b", "10.77.0.1"), make_record("c")
    for r in (first, second, other):
        assert lib.SR_API_ConnectSensor(by(r), 5) == 0
    corvane_sim.set_present("10.77.0.1", False)
    assert (first.status, second.status, other.status) == (0, 0, 30)
    api.rx.wait_for(lambda rx: len(lost_messages(rx)) == 2)
    assert sorted(m[0] for m in lost_messages(api.rx)) == ["a", "b"]


def task_count():
    return len(os.listdir("/proc/self/task"))


def settle(limit):
    """Waits (only against hangs) until at most `limit` threads run; the count."""
    done = threading.Event()
    for _ in range(int(PATIENCE_S / 0.01)):
        if task_count() <= limit:
            break
        done.wait(0.01)
    return task_count()


def test_delivery_threads_stay_bounded_by_the_sensors_in_use(api, tmp_path):
    keeper = make_record("keeper")
    assert lib.SR_API_ConnectSensor(by(keeper), 5) == 0  # one sensor stays in use throughout
    before = task_count()
    records = []
    for i in range(300):
        r = make_record(f"r{i}")
        records.append(r)  # each keeps its own virtual sensor
        assert lib.SR_API_ConnectSensor(by(r), 5) == 0
        if i % 3 == 0:
            configure(r, tmp_path, "[acquisition]\nprofiles = 5\nprofile_rate = 0\n[roi]\nwidth = 8\n")
            assert lib.SR_API_StartAcquisition(by(r)) == 0
            api.rx.wait_for(lambda rx: rx.packets)
        assert lib.SR_API_DisconnectSensor(by(r)) == 0
        # A delivery to a record that is not connected also needs a thread, for a while.
        corvane_sim.deliver_profile_packet(address_of(r), 1, np.zeros((1, 4), np.uint16))
        api.rx.packets.clear()
    assert settle(before) <= before
    assert corvane_sim.stats(address_of(keeper))["connected"]


_THREAD_START_SCRIPT = r"""
import ctypes, resource, sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import corvane_sim
from sim_support import Api, address_of, error_text, lib, make_record

api = Api()
api.start()
r, other = make_record(), make_record()
assert lib.SR_API_SetPacketSize(ctypes.byref(other), 0) == 0  # makes its address known
limits = resource.getrlimit(resource.RLIMIT_AS)
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
# Room for the interpreter's own allocations, not for a thread's stack.
resource.setrlimit(resource.RLIMIT_AS, (size + (3 << 20), limits[1]))
status = lib.SR_API_ConnectSensor(ctypes.byref(r), 5)
try:
    corvane_sim.deliver_profile_packet(address_of(other), 1, np.zeros((1, 4), np.uint16))
    injected = "delivered"
except RuntimeError as error:
    injected = str(error)
resource.setrlimit(resource.RLIMIT_AS, limits)
assert status == -12, status
assert "thread" in error_text(-12) and address_of(r) in error_text(-12), error_text(-12)
assert "thread" in injected, injected
assert r.status == 0 and not api.rx.messages and not api.rx.packets
assert not corvane_sim.stats(address_of(r))["connected"]
# Nothing half-made: the same record connects and acquires once threads can start again.
assert lib.SR_API_ConnectSensor(ctypes.byref(r), 5) == 0
assert lib.SR_API_SetNumberOfProfilesToCapture(ctypes.byref(r), 10) == 0
assert lib.SR_API_StartAcquisition(ctypes.byref(r)) == 0
api.rx.wait_for(lambda rx: len(rx.packets) >= 2)
assert lib.SR_API_StopAcquisition(ctypes.byref(r)) == 0
assert lib.SR_API_Exit() == 0
print("clean")
"""


@pytest.mark.skipif(ASAN_PRELOADED, reason="the address-space limit defeats ASan")
def test_a_delivery_thread_that_cannot_start_fails_the_call_cleanly(tmp_path):
    done = run_script(tmp_path, _THREAD_START_SCRIPT)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "clean" in done.stdout


_DISCONNECT_RACE_SCRIPT = r"""
import ctypes, sys, threading, time
sys.path.insert(0, sys.argv[1])
import corvane_sim
from sim_support import Api, address_of, by, lib, make_record

api = Api()
api.start()
r = make_record()
assert lib.SR_API_ConnectSensor(by(r), 5) == 0
entered = threading.Event()

def pull_while_being_stopped(kind, _record):
    if not entered.is_set():
        entered.set()
        time.sleep(0.05)  # the disconnect now waits for this callback
        corvane_sim.set_present(address_of(r), False)

api.rx.hook = pull_while_being_stopped
assert lib.SR_API_StartAcquisition(by(r)) == 0
assert entered.wait(20)
status = lib.SR_API_DisconnectSensor(by(r))
assert status in (0, -5), status
assert r.status == 0
api.rx.wait_for(lambda rx: any(m[1:3] == (1, 0) for m in rx.messages))
assert lib.SR_API_Exit() == 0
print("no deadlock")
"""


def test_going_away_from_a_callback_that_a_disconnect_waits_for(tmp_path):
    done = run_script(tmp_path, _DISCONNECT_RACE_SCRIPT, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "no deadlock" in done.stdout


def test_smartray_objects_made_while_another_lives_leave_no_threads_behind():
    import gc

    import corvane

    keeper = corvane.SmartRay("keeper", ip_addr="192.168.178.252")
    keeper.connect()
    before = task_count()
    for i in range(200):
        sensor = corvane.SmartRay(f"s{i}", ip_addr="192.168.178.253")
        sensor.connect()
        sensor.disconnect()
        del sensor
        gc.collect()
    after = settle(before)
    keeper.disconnect()
    del keeper
    assert after <= before
