"""Every failure has its own status and a text saying what and why; injected failures."""

import ctypes

import numpy as np
import pytest

import corvane_sim
from sim_support import LiveCB, address_of, by, error_text, lib, make_record


FAILURES = [
    # (name, call, status, words the text must contain)
    ("bad address", lambda r: (setattr(r, "ipAddress", b"10.0.0.300"), lib.SR_API_ConnectSensor(by(r), 5))[1],
     -3, ["10.0.0.300", "IPv4"]),
    ("zero time-out", lambda r: lib.SR_API_ConnectSensor(by(r), 0), -10, ["time-out", "0", "1.."]),
    ("already connected", lambda r: (lib.SR_API_ConnectSensor(by(r), 5), lib.SR_API_ConnectSensor(by(r), 5))[1],
     -7, ["already connected"]),
    ("disconnect unconnected", lambda r: lib.SR_API_DisconnectSensor(by(r)), -5, ["not connected"]),
    ("start unconnected", lambda r: lib.SR_API_StartAcquisition(by(r)), -5, ["not connected"]),
    ("start twice", lambda r: (lib.SR_API_ConnectSensor(by(r), 5), lib.SR_API_StartAcquisition(by(r)),
                               lib.SR_API_StartAcquisition(by(r)))[2], -8, ["already running"]),
    ("null record", lambda r: lib.SR_API_SetPacketSize(None, 1), -2, ["null"]),
    ("null out-pointer", lambda r: lib.SR_API_GetPacketSize(by(r), None), -2, ["null"]),
    ("missing parameter file", lambda r: lib.SR_API_LoadParameterSetFromFile(by(r), b"/nonexistent/x.toml"),
     -6, ["/nonexistent/x.toml"]),
    ("acquisition type", lambda r: lib.SR_API_SetImageAcquisitionType(by(r), 3), -10, ["3", "0", "4", "5", "7"]),
    ("even median kernel", lambda r: lib.SR_API_MedianFilter(4, 3, 1, 8, 8, None, None), -10,
     ["4", "odd", "1..255"]),
    ("median kernel too large", lambda r: lib.SR_API_MedianFilter(3, 257, 1, 8, 8, None, None), -10,
     ["257", "1..255"]),
    ("no callback for the type", lambda r: (lib.SR_API_ConnectSensor(by(r), 5),
                                            lib.SR_API_RegisterLiveImageCB(ctypes.cast(None, LiveCB)),
                                            lib.SR_API_SetImageAcquisitionType(by(r), 7),
                                            lib.SR_API_StartAcquisition(by(r)))[3], -11, ["7"]),
    ("smoothing level", lambda r: lib.SR_API_SmoothImage(None, 8, 8, 5), -10, ["5", "0..4"]),
]


@pytest.mark.parametrize("name,call,status,words", FAILURES, ids=[f[0] for f in FAILURES])
def test_failure_status_and_text(api, name, call, status, words):
    r = make_record()
    assert call(r) == status
    text = error_text(status)
    for word in words:
        assert word in text, (word, text)
    lib.SR_API_StopAcquisition(by(r))


def test_statuses_are_distinct_per_failure_kind():
    codes = {f[2] for f in FAILURES}
    assert len(codes) >= 7


def test_unreturned_status_has_no_text(api):
    assert error_text(-12345) is None
    assert error_text(0) is None


def test_fail_next_replaces_the_call_times_times(api):
    r = make_record()
    corvane_sim.fail_next("SR_API_ConnectSensor", -77, "injected boom", times=2)
    assert lib.SR_API_ConnectSensor(by(r), 5) == -77
    assert error_text(-77) == "injected boom"
    assert r.status == 0 and not api.rx.messages  # did nothing
    assert lib.SR_API_ConnectSensor(by(r), 5) == -77
    assert lib.SR_API_ConnectSensor(by(r), 5) == 0
    assert r.status == 30


def test_fail_next_without_text_leaves_text_null(api):
    corvane_sim.fail_next("SR_API_SetPacketSize", -55)
    assert lib.SR_API_SetPacketSize(by(make_record()), 3) == -55
    assert error_text(-55) is None


def test_fail_next_works_for_library_calls_and_reset_forgets(api):
    corvane_sim.fail_next("SR_API_GetAPIVersion", 9)
    corvane_sim.reset()
    text = ctypes.c_char_p()
    assert lib.SR_API_GetAPIVersion(ctypes.byref(text)) == 0


@pytest.mark.parametrize("function,status", [("SR_API_NoSuchThing", -1), ("SR_API_Exit", 0)])
def test_fail_next_rejects_bad_requests(function, status):
    with pytest.raises(ValueError):
        corvane_sim.fail_next(function, status)


def test_unknown_address_raises_lookup_error(api):
    with pytest.raises(LookupError):
        corvane_sim.stats("203.0.113.99")
    with pytest.raises(LookupError):
        corvane_sim.send_message("203.0.113.99", 2, 0, 0, "x")


def test_address_follows_the_latest_record(api):
    first, second = make_record("a", "10.9.9.9"), make_record("b", "10.9.9.9")
    assert lib.SR_API_ConnectSensor(by(first), 5) == 0
    assert lib.SR_API_SetPacketSize(by(second), 1) == 0
    assert not corvane_sim.stats("10.9.9.9")["connected"]  # the second record's sensor
    assert lib.SR_API_SetPacketSize(by(first), 1) == 0
    assert corvane_sim.stats("10.9.9.9")["connected"]


UNKNOWN = "203.0.113.77"
ADDRESS_CALLS = [
    ("stats", lambda: corvane_sim.stats(UNKNOWN)),
    ("send_message", lambda: corvane_sim.send_message(UNKNOWN, 2, 0, 0, "x")),
    ("deliver_profile_packet", lambda: corvane_sim.deliver_profile_packet(UNKNOWN, 1, np.zeros((1, 2), np.uint16))),
    ("deliver_zmap_packet", lambda: corvane_sim.deliver_zmap_packet(UNKNOWN, 10, np.zeros((1, 2), np.uint16))),
    ("deliver_live_frame", lambda: corvane_sim.deliver_live_frame(UNKNOWN, np.zeros((1, 2), np.uint8))),
    ("deliver_point_cloud", lambda: corvane_sim.deliver_point_cloud(UNKNOWN, np.zeros((1, 3), np.float32), 1)),
    ("trigger", lambda: corvane_sim.trigger(UNKNOWN, 1)),
]


@pytest.mark.parametrize("name,call", ADDRESS_CALLS, ids=[c[0] for c in ADDRESS_CALLS])
def test_every_address_call_raises_lookup_error_for_an_unused_address(api, name, call):
    with pytest.raises(LookupError):
        call()


def test_stats_has_the_documented_keys(api, record):
    stats = corvane_sim.stats(address_of(record))
    assert {"profiles_delivered", "packets_delivered", "acquiring", "connected"} <= stats.keys()
    assert stats["connected"] is True and stats["acquiring"] is False
    assert stats["messages_delivered"] == 1  # the connection message
