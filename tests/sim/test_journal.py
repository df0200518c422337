"""The journal's entry format and its thread safety."""

import ctypes
import threading

import corvane_sim
from sim_support import lib, make_record


def test_entry_format(api):
    r = make_record("cam1")
    corvane_sim.clear_journal()
    b = ctypes.byref
    lib.SR_API_SetPacketSize(b(r), 0)
    lib.SR_API_SetTransportResolution(b(r), ctypes.c_float(0.1))
    lib.SR_API_SetMetaDataExportEnabled(b(r), True)
    lib.SR_API_LoadParameterSetFromFile(b(r), b"params/x.toml")
    lib.SR_API_GetPacketSize(b(r), b(ctypes.c_uint32()))
    buf = (ctypes.c_uint16 * (1280 * 25))()
    lib.SR_API_MedianFilter(3, 5, 1, 1280, 25, buf, buf)
    lib.SR_API_GetROI(None, None, None, None, None)
    assert corvane_sim.journal() == [
        'SR_API_SetPacketSize("cam1", 0) = 0',
        'SR_API_SetTransportResolution("cam1", 0.1) = 0',
        'SR_API_SetMetaDataExportEnabled("cam1", 1) = 0',
        'SR_API_LoadParameterSetFromFile("cam1", "params/x.toml") = -6',
        'SR_API_GetPacketSize("cam1", *) = 0',
        "SR_API_MedianFilter(3, 5, 1, 1280, 25, *, *) = 0",
        "SR_API_GetROI(*, *, *, *, *) = -2",
    ]


def test_injected_failures_are_journaled_and_control_calls_are_not(api):
    corvane_sim.clear_journal()
    corvane_sim.fail_next("SR_API_SetPacketSize", -3)
    lib.SR_API_SetPacketSize(ctypes.byref(make_record("x")), 9)
    assert corvane_sim.journal() == ['SR_API_SetPacketSize("x", 9) = -3']


def test_concurrent_calls_from_many_threads_are_all_recorded(api):
    corvane_sim.clear_journal()
    records = [make_record(f"t{i}") for i in range(4)]

    def work(r):
        for n in range(500):
            lib.SR_API_SetPacketSize(ctypes.byref(r), n)

    threads = [threading.Thread(target=work, args=(r,)) for r in records]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    entries = corvane_sim.journal()
    assert len(entries) == 2000
    for i in range(4):
        mine = [e for e in entries if e.startswith(f'SR_API_SetPacketSize("t{i}"')]
        assert mine == [f'SR_API_SetPacketSize("t{i}", {n}) = 0' for n in range(500)]


def test_names_read_back_as_given_by_corvane_and_entries_split_only_at_line_ends(api):
    # corvane gives the sensor name in Latin-1 and the parameter-set path in UTF-8.
    corvane_sim.clear_journal()
    latin = make_record("x")
    latin.name = "Müller\x85\r".encode("latin-1")
    lib.SR_API_SetPacketSize(ctypes.byref(latin), 1)
    lib.SR_API_LoadParameterSetFromFile(ctypes.byref(make_record("y")), "/nicht/da/Größe.toml".encode())
    assert corvane_sim.journal() == [
        'SR_API_SetPacketSize("Müller\x85\r", 1) = 0',
        'SR_API_LoadParameterSetFromFile("y", "/nicht/da/Größe.toml") = -6',
    ]


def test_a_record_is_journaled_with_its_name_at_the_call(api):
    # Calls with a record and numbers keep the record's name until the
    # journal is read: a later rename must not show, a name that fills the
    # whole field (no NUL) shows whole.
    corvane_sim.clear_journal()
    r = make_record("before")
    roi = [ctypes.c_int32() for _ in range(4)]
    lib.SR_API_GetROI(ctypes.byref(r), *map(ctypes.byref, roi))
    r.name = b"after"
    lib.SR_API_SetPacketSize(ctypes.byref(r), 3)
    full = make_record("x")
    ctypes.memmove(ctypes.addressof(full) + type(full).name.offset, b"n" * 260, 260)
    lib.SR_API_SetPacketSize(ctypes.byref(full), 4)
    assert corvane_sim.journal() == [
        'SR_API_GetROI("before", *, *, *, *) = 0',
        'SR_API_SetPacketSize("after", 3) = 0',
        f'SR_API_SetPacketSize("{"n" * 260}", 4) = 0',
    ]


def test_keeps_at_least_the_last_100000_entries(api):
    corvane_sim.clear_journal()
    r = make_record("many")
    calls = 100_050
    for n in range(calls):
        lib.SR_API_SetPacketSize(ctypes.byref(r), n)
    entries = corvane_sim.journal()
    assert 100_000 <= len(entries) <= calls
    assert entries[-100_000] == f'SR_API_SetPacketSize("many", {calls - 100_000}) = 0'
    assert entries[-1] == f'SR_API_SetPacketSize("many", {calls - 1}) = 0'


def test_calls_kept_as_values_read_back_as_the_same_text_in_call_order(api):
    # The filters and the other calls without text or record arguments are
    # formatted when the journal is read; interleaved with formatted ones.
    corvane_sim.clear_journal()
    buf = (ctypes.c_uint16 * 8)()
    lib.SR_API_MedianFilter(1, 1, 1, 8, 1, buf, buf)
    lib.SR_API_SetPacketSize(ctypes.byref(make_record("mid")), 7)
    lib.SR_API_SmoothImage(buf, 8, 1, 0)
    lib.SR_API_SmoothImage(None, -2147483648, 2147483647, 9)
    lib.SR_API_GetErrorMsg(-10, None)
    lib.SR_API_MedianFilter(1, 1, 1, 8, 1, None, buf)
    assert corvane_sim.journal() == [
        "SR_API_MedianFilter(1, 1, 1, 8, 1, *, *) = 0",
        'SR_API_SetPacketSize("mid", 7) = 0',
        "SR_API_SmoothImage(*, 8, 1, 0) = 0",
        "SR_API_SmoothImage(*, -2147483648, 2147483647, 9) = -10",
        "SR_API_GetErrorMsg(-10, *) = -2",
        "SR_API_MedianFilter(1, 1, 1, 8, 1, *, *) = -2",
    ]
