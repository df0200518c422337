"""Connection-status messages and messages sent through corvane_sim."""

import ctypes
import threading

import pytest

import corvane_sim
from sim_support import address_of, error_text, lib, make_record


def test_connect_delivers_message_on_a_sensor_thread_before_returning(api):
    r = make_record("cam7")
    assert lib.SR_API_ConnectSensor(ctypes.byref(r), 5) == 0
    assert r.status == 30
    (name, msg_type, sub_type, _data, text, thread), = api.rx.messages
    assert (name, msg_type, sub_type) == ("cam7", 1, 1)
    assert text and thread != threading.get_ident()


def test_disconnect_stops_acquisition_and_reports_sub_type_0(api, record):
    assert lib.SR_API_StartAcquisition(ctypes.byref(record)) == 0
    assert lib.SR_API_DisconnectSensor(ctypes.byref(record)) == 0
    assert record.status == 0
    assert api.rx.messages[-1][1:3] == (1, 0)
    stats = corvane_sim.stats(address_of(record))
    assert not stats["acquiring"] and not stats["connected"]
    assert lib.SR_API_DisconnectSensor(ctypes.byref(record)) == -5


def test_absent_sensor_times_out_at_once(api):
    r = make_record()
    lib.SR_API_SetPacketSize(ctypes.byref(r), 0)  # makes the address known
    corvane_sim.set_present(address_of(r), False)
    assert lib.SR_API_ConnectSensor(ctypes.byref(r), 60000) == -4
    assert address_of(r) in error_text(-4)
    assert r.status == 0 and not api.rx.messages
    corvane_sim.set_present(address_of(r), True)
    assert lib.SR_API_ConnectSensor(ctypes.byref(r), 5) == 0


@pytest.mark.parametrize("address", ["", "1.2.3", "1.2.3.4.5", "256.1.1.1", "a.b.c.d", "1..2.3", "1.2.3.4 "])
def test_invalid_addresses_are_refused(api, address):
    r = make_record(address=address)
    assert lib.SR_API_ConnectSensor(ctypes.byref(r), 5) == -3


@pytest.mark.parametrize("text", ["an info", None])
def test_send_message_returns_callback_result_and_keeps_status(api, record, text):
    api.rx.message_result = -1
    assert corvane_sim.send_message(address_of(record), 3, 4, 5, text) == -1
    assert api.rx.messages[-1][1:5] == (3, 4, 5, text)
    assert api.rx.messages[-1][5] != threading.get_ident()
    assert record.status == 30


def test_send_message_without_message_callback_raises(api, record):
    assert lib.SR_API_Initalize(ctypes.cast(None, type(api.callbacks[0]))) == 0
    with pytest.raises(RuntimeError):
        corvane_sim.send_message(address_of(record), 2, 0, 0, "x")
    lib.SR_API_Initalize(api.callbacks[0])
