"""Setter limits (each failure names the value and the limit) and read-back."""

import ctypes

import pytest

from sim_support import error_text, lib, make_record

F = ctypes.c_float

# (setter, arguments, words of the text)
OUT_OF_RANGE = [
    ("SR_API_SetNumberOfProfilesToCapture", (0,), ["0", "1..1000000"]),
    ("SR_API_SetPacketSize", (-1,), ["-1", "0..1000000"]),
    ("SR_API_SetPacketTimeOut", (-5,), ["-5", "ms"]),
    ("SR_API_SetTransportResolution", (F(0.0),), ["0", "0.001..100"]),
    ("SR_API_SetTransportResolution", (F(float("nan")),), ["nan"]),
    ("SR_API_SetROI", (0, 2049, 0, 10), ["width", "2049", "1..2048"]),
    ("SR_API_SetROI", (1000, 1100, 0, 10), ["2100", "2048"]),
    ("SR_API_SetROI", (0, 100, 1000, 100), ["1100", "1088"]),
    ("SR_API_SetROI", (-1, 100, 0, 100), ["origin x", "-1"]),
    ("SR_API_SetGain", (2, 1), ["gain switch", "2"]),
    ("SR_API_SetGain", (1, 17), ["gain", "17", "1..16"]),
    ("SR_API_SetExposureTime", (2, 100), ["exposure index", "2", "0..1"]),
    ("SR_API_SetExposureTime", (0, 4), ["exposure time", "4", "5..100000"]),
    ("SR_API_SetTiltCorrectionPitch", (F(46.0),), ["46", "-45..45"]),
    ("SR_API_SetDataTriggerExternalTriggerParameters", (0, 0, 0), ["divider", "0"]),
    ("SR_API_SetDataTriggerExternalTriggerParameters", (1, -1, 0), ["delay", "-1"]),
    ("SR_API_SetDataTriggerExternalTriggerParameters", (1, 0, 3), ["direction", "3", "0..2"]),
    ("SR_API_SetSmartXccelerate", (2,), ["2", "0..1"]),
]


@pytest.mark.parametrize("setter,args,words", OUT_OF_RANGE)
def test_setter_limits(api, setter, args, words):
    r = make_record()
    assert getattr(lib, setter)(ctypes.byref(r), *args) == -10
    text = error_text(-10)
    for word in words:
        assert word in text, (word, text)


def test_values_read_back(api):
    r = make_record()
    b = ctypes.byref
    assert lib.SR_API_SetNumberOfProfilesToCapture(b(r), 321) == 0
    assert lib.SR_API_SetPacketSize(b(r), 7) == 0
    assert lib.SR_API_SetPacketTimeOut(b(r), 250) == 0
    assert lib.SR_API_SetTransportResolution(b(r), F(0.25)) == 0
    assert lib.SR_API_SetROI(b(r), 10, 1280, 20, 400) == 0
    assert lib.SR_API_SetExposureTime(b(r), 1, 777) == 0
    u, i, f = ctypes.c_uint32(), ctypes.c_int32(), ctypes.c_float()
    assert lib.SR_API_GetNumberOfProfilesToCapture(b(r), b(u)) == 0 and u.value == 321
    assert lib.SR_API_GetPacketSize(b(r), b(u)) == 0 and u.value == 7
    assert lib.SR_API_GetPacketTimeOut(b(r), b(i)) == 0 and i.value == 250
    assert lib.SR_API_GetTransportResolution(b(r), b(f)) == 0 and f.value == 0.25
    roi = [ctypes.c_int32() for _ in range(4)]
    assert lib.SR_API_GetROI(b(r), *map(b, roi)) == 0
    assert [v.value for v in roi] == [10, 1280, 20, 400]
    assert lib.SR_API_GetExposureTime(b(r), 1, b(i)) == 0 and i.value == 777
    assert lib.SR_API_GetExposureTime(b(r), 0, b(i)) == 0 and i.value == 100


def test_maximum_scan_rate_follows_exposure_and_region(api):
    r = make_record()
    rate = ctypes.c_int32()

    def scan_rate():
        assert lib.SR_API_GetMaximumScanRate(ctypes.byref(r), ctypes.byref(rate)) == 0
        return rate.value

    full = scan_rate()
    lib.SR_API_SetExposureTime(ctypes.byref(r), 0, 1000)
    longer_exposure = scan_rate()
    lib.SR_API_SetROI(ctypes.byref(r), 0, 2048, 0, 100)
    smaller_region = scan_rate()
    assert longer_exposure < full < 1_000_000
    assert smaller_region > longer_exposure
