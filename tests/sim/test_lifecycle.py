"""Initialisation, shut-down and the calls that refuse to run on a callback thread."""

import ctypes
import threading

import pytest

import corvane_sim
from sim_support import Api, PATIENCE_S, address_of, error_text, lib, make_record


@pytest.fixture
def exited():
    corvane_sim.reset()
    lib.SR_API_Exit()
    yield
    lib.SR_API_Exit()


@pytest.mark.parametrize(
    "call",
    [
        lambda r: lib.SR_API_ConnectSensor(ctypes.byref(r), 5),
        lambda r: lib.SR_API_SetPacketSize(ctypes.byref(r), 10),
        lambda r: lib.SR_API_StartAcquisition(ctypes.byref(r)),
        lambda r: lib.SR_API_StopAcquisition(ctypes.byref(r)),
        lambda r: lib.SR_API_GetROI(ctypes.byref(r), *(ctypes.byref(ctypes.c_int32()) for _ in range(4))),
    ],
)
def test_per_sensor_calls_fail_before_initialise(exited, call):
    status = call(make_record())
    assert status == -1
    assert "not initialised" in error_text(status)


def test_exit_succeeds_when_not_initialised(exited):
    assert lib.SR_API_Exit() == 0
    assert lib.SR_API_Exit() == 0


def test_version_names_the_virtual_sensor(exited):
    text = ctypes.c_char_p()
    assert lib.SR_API_GetAPIVersion(ctypes.byref(text)) == 0
    assert "virtual sensor" in text.value.decode()


def test_initialise_again_keeps_connections_and_replaces_message_callback(api, record):
    second = Api()
    assert lib.SR_API_Initalize(second.callbacks[0]) == 0
    assert record.status == 30
    assert corvane_sim.stats(address_of(record))["connected"]
    assert corvane_sim.send_message(address_of(record), 2, 0, 7, "hello") == 0
    assert [m[1:5] for m in second.rx.messages] == [(2, 0, 7, "hello")]
    assert all(m[1] != 2 for m in api.rx.messages)


def test_exit_stops_acquisitions_and_no_callback_follows(api, record):
    assert lib.SR_API_SetPacketSize(ctypes.byref(record), 10) == 0
    assert lib.SR_API_StartAcquisition(ctypes.byref(record)) == 0
    api.rx.wait_for(lambda rx: len(rx.packets) >= 3)
    assert lib.SR_API_Exit() == 0
    count = api.rx.packet_count()
    stats = corvane_sim.stats(address_of(record))
    assert not stats["acquiring"] and not stats["connected"]
    assert record.status == 0
    assert api.rx.packet_count() == count
    with pytest.raises(RuntimeError):
        corvane_sim.send_message(address_of(record), 2, 0, 0, "late")
    lib.SR_API_Initalize(api.callbacks[0])  # the fixture's teardown exits again


def test_exit_waits_for_a_callback_that_holds_the_delivery_thread(api, record):
    """Like the bridge's point-cloud hold: the callback returns only once its
    owner saw the shut-down begin."""
    release = threading.Event()
    entered = threading.Event()
    returned = threading.Event()

    def hold(kind, _record):
        entered.set()
        release.wait(PATIENCE_S)
        returned.set()

    api.rx.hook = hold
    assert lib.SR_API_StartAcquisition(ctypes.byref(record)) == 0
    assert entered.wait(PATIENCE_S)
    exit_done = threading.Event()
    t = threading.Thread(target=lambda: (lib.SR_API_Exit(), exit_done.set()))
    t.start()
    assert not exit_done.wait(0.2)  # still waiting for the callback
    release.set()
    t.join(PATIENCE_S)
    assert exit_done.is_set() and returned.is_set()
    lib.SR_API_Initalize(api.callbacks[0])


@pytest.mark.parametrize("function", ["SR_API_StopAcquisition", "SR_API_Exit", "SR_API_DisconnectSensor"])
def test_waiting_calls_refuse_on_a_callback_thread(api, record, function):
    results = []

    def call_in_callback(kind, rec):
        if results:
            return
        if function == "SR_API_Exit":
            results.append(lib.SR_API_Exit())
        else:
            results.append(getattr(lib, function)(rec))

    api.rx.hook = call_in_callback
    assert lib.SR_API_SetPacketSize(ctypes.byref(record), 50) == 0
    assert lib.SR_API_StartAcquisition(ctypes.byref(record)) == 0
    api.rx.wait_for(lambda rx: len(rx.packets) >= 2)
    assert results == [-9]
    assert "callback" in error_text(-9)
    assert lib.SR_API_StopAcquisition(ctypes.byref(record)) == 0


def test_model_name_of_a_connected_sensor(api, record):
    model = ctypes.create_string_buffer(32)
    part = ctypes.create_string_buffer(16)
    assert lib.SR_API_GetSensorModelName(ctypes.byref(record), model, part) == 0
    assert (model.value, part.value) == (b"CORVANE-VS2048", b"VS-2048-1088")
