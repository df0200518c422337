"""Helpers for the virtual-sensor tests: the SR_API library through ctypes,
a sensor record, and callbacks of the tests' own that record what arrives."""

from __future__ import annotations

import ctypes
import os
import pathlib
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

import numpy as np

import corvane_sim

lib = corvane_sim.lib


class SensorRecord(ctypes.Structure):
    _pack_ = 4
    _fields_ = [
        ("index", ctypes.c_int32),
        ("name", ctypes.c_char * 260),
        ("ipAddress", ctypes.c_char * 17),
        ("reserved0", ctypes.c_uint8 * 1),
        ("port", ctypes.c_uint16),
        ("reserved1", ctypes.c_uint8 * 28),
        ("status", ctypes.c_int32),
        ("reserved2", ctypes.c_uint8 * 28),
        ("unknownCommandCallback", ctypes.c_void_p),
        ("reserved3", ctypes.c_uint8 * (404 - 344 - ctypes.sizeof(ctypes.c_void_p))),
    ]


assert ctypes.sizeof(SensorRecord) == 404
assert SensorRecord.status.offset == 312

RecordP = ctypes.POINTER(SensorRecord)
u16p = ctypes.POINTER(ctypes.c_uint16)
MessageCB = ctypes.CFUNCTYPE(ctypes.c_int32, RecordP, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_char_p)
LiveCB = ctypes.CFUNCTYPE(ctypes.c_int32, RecordP, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32,
                          ctypes.POINTER(ctypes.c_uint8))
PilCB = ctypes.CFUNCTYPE(ctypes.c_int32, RecordP, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32,
                         u16p, u16p, u16p, ctypes.c_int32, ctypes.POINTER(ctypes.c_uint8))
ZilCB = ctypes.CFUNCTYPE(ctypes.c_int32, RecordP, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_float,
                         ctypes.c_float, u16p, u16p, u16p, ctypes.c_float)
CloudCB = ctypes.CFUNCTYPE(ctypes.c_int32, RecordP, ctypes.c_int32, ctypes.c_uint32, ctypes.c_int32,
                           ctypes.POINTER(ctypes.c_float), u16p, u16p, ctypes.POINTER(ctypes.c_uint32),
                           ctypes.POINTER(ctypes.c_uint32))

i32 = ctypes.c_int32
R = RecordP
_prototypes = {
    "SR_API_Initalize": [MessageCB],
    "SR_API_GetAPIVersion": [ctypes.POINTER(ctypes.c_char_p)],
    "SR_API_Exit": [],
    "SR_API_GetErrorMsg": [i32, ctypes.POINTER(ctypes.c_char_p)],
    "SR_API_RegisterLiveImageCB": [LiveCB],
    "SR_API_RegisterPilImageCB": [PilCB],
    "SR_API_RegisterZilImageCB": [ZilCB],
    "SR_API_RegisterPointCloudCB": [CloudCB],
    "SR_API_ConnectSensor": [R, i32],
    "SR_API_DisconnectSensor": [R],
    "SR_API_GetSensorModelName": [R, ctypes.c_char_p, ctypes.c_char_p],
    "SR_API_SetSmartXccelerate": [R, i32],
    "SR_API_LoadParameterSetFromFile": [R, ctypes.c_char_p],
    "SR_API_SendParameterSetToSensor": [R],
    "SR_API_LoadCalibrationDataFromSensor": [R],
    "SR_API_SetImageAcquisitionType": [R, i32],
    "SR_API_SetNumberOfProfilesToCapture": [R, i32],
    "SR_API_GetNumberOfProfilesToCapture": [R, ctypes.POINTER(ctypes.c_uint32)],
    "SR_API_SetPacketSize": [R, i32],
    "SR_API_GetPacketSize": [R, ctypes.POINTER(ctypes.c_uint32)],
    "SR_API_SetPacketTimeOut": [R, i32],
    "SR_API_GetPacketTimeOut": [R, ctypes.POINTER(i32)],
    "SR_API_SetTransportResolution": [R, ctypes.c_float],
    "SR_API_GetTransportResolution": [R, ctypes.POINTER(ctypes.c_float)],
    "SR_API_SetROI": [R, i32, i32, i32, i32],
    "SR_API_GetROI": [R] + [ctypes.POINTER(i32)] * 4,
    "SR_API_SetGain": [R, i32, i32],
    "SR_API_SetExposureTime": [R, i32, i32],
    "SR_API_GetExposureTime": [R, i32, ctypes.POINTER(i32)],
    "SR_API_GetMaximumScanRate": [R, ctypes.POINTER(i32)],
    "SR_API_SetTiltCorrectionPitch": [R, ctypes.c_float],
    "SR_API_SetDataTriggerExternalTriggerParameters": [R, i32, i32, i32],
    "SR_API_SetMetaDataExportEnabled": [R, ctypes.c_bool],
    "SR_API_StartAcquisition": [R],
    "SR_API_StopAcquisition": [R],
    "SR_API_MedianFilter": [i32, i32, i32, i32, i32, u16p, u16p],
    "SR_API_SmoothImage": [u16p, i32, i32, i32],
}
for _name, _args in _prototypes.items():
    getattr(lib, _name).argtypes = _args
    getattr(lib, _name).restype = ctypes.c_int32

# Generous bound for waits on the virtual sensor's threads: only against hangs.
PATIENCE_S = 20.0

# Set when the tests run with the AddressSanitizer runtime preloaded, which an
# address-space limit defeats.
ASAN_PRELOADED = "asan" in os.environ.get("LD_PRELOAD", "")


def run_script(folder, text, *args, timeout=120):
    """Runs `text` as a Python script in a child process (a case that may crash,
    hang or exhaust the process), with these helpers importable; its argv[1]
    is this folder, then `args`. Returns the finished process."""
    script = pathlib.Path(folder) / "child_script.py"
    script.write_text(text)
    here = os.path.dirname(os.path.abspath(__file__))
    return subprocess.run([sys.executable, str(script), here, *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, env=os.environ.copy())


def by(record):
    return ctypes.byref(record)


def configure(record, folder, text):
    """Loads `text` as the record's parameter set (from a file in `folder`)."""
    path = pathlib.Path(folder) / "set.toml"
    path.write_text(text)
    assert lib.SR_API_LoadParameterSetFromFile(by(record), str(path).encode()) == 0


def error_text(status: int):
    text = ctypes.c_char_p()
    assert lib.SR_API_GetErrorMsg(status, ctypes.byref(text)) == 0
    return None if text.value is None else text.value.decode()


@dataclass
class Packet:
    kind: str
    image_type: int
    profiles: int
    width: int
    blocks: tuple = ()
    meta: bytes = b""
    extra: tuple = ()
    thread: int = 0


@dataclass
class Receiver:
    """Records what the callbacks receive; thread-safe."""

    messages: list = field(default_factory=list)
    packets: list = field(default_factory=list)
    lock: threading.Lock = field(default_factory=threading.Lock)
    changed: threading.Condition = None
    keep_blocks: bool = True
    message_result: int = 0
    image_result: int = 0
    hook: object = None  # called with (kind, record) inside each image callback
    scribble: bool = False  # overwrite the profile block after copying it, as a filter would
    scribble_all: bool = False  # overwrite every block after copying it

    def __post_init__(self):
        self.changed = threading.Condition(self.lock)

    def _add(self, target, item):
        with self.changed:
            target.append(item)
            self.changed.notify_all()

    def wait_for(self, predicate, timeout=PATIENCE_S):
        deadline = time.monotonic() + timeout
        with self.changed:
            while not predicate(self):
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("timed out waiting for the virtual sensor")
                self.changed.wait(remaining)

    def packet_count(self):
        with self.lock:
            return len(self.packets)


def _array(pointer, count, dtype):
    if not pointer:
        return None
    return np.ctypeslib.as_array(pointer, shape=(count,)).astype(dtype, copy=True)


def _scribble_all(rx, count, *blocks):
    if rx.scribble_all:
        for block in blocks:
            if block:
                ctypes.memset(block, 0xA5, count * 2)


class Api:
    """SR_API initialised with the callbacks of a Receiver."""

    def __init__(self):
        self.rx = Receiver()
        rx = self.rx

        def on_message(record, msg_type, sub_type, data, text):
            rx._add(rx.messages, (record.contents.name.decode(), msg_type, sub_type, data,
                                  None if text is None else text.decode(), threading.get_ident()))
            return rx.message_result

        def on_pil(record, image_type, _reserved, profiles, width, profile, intensity, thickness, meta_size, meta):
            n = profiles * width
            blocks = ()
            if rx.keep_blocks:
                blocks = tuple(_array(b, n, np.uint16).reshape(profiles, width) if b else None
                               for b in (profile, intensity, thickness))
            if rx.scribble:
                ctypes.memset(profile, 0xFF, n * 2)  # the block must be writable
            _scribble_all(rx, n, profile, intensity, thickness)
            meta_bytes = ctypes.string_at(meta, meta_size * profiles) if meta_size and meta else b""
            if rx.hook:
                rx.hook("profile", record)
            rx._add(rx.packets, Packet("profile", image_type, profiles, width, blocks, meta_bytes,
                                       (meta_size,), threading.get_ident()))
            return rx.image_result

        def on_zil(record, image_type, profiles, width, vres, hres, zmap, intensity, thickness, _reserved):
            n = profiles * width
            blocks = ()
            if rx.keep_blocks:
                blocks = tuple(_array(b, n, np.uint16).reshape(profiles, width) if b else None
                               for b in (zmap, intensity, thickness))
            _scribble_all(rx, n, zmap, intensity, thickness)
            if rx.hook:
                rx.hook("zmap", record)
            rx._add(rx.packets, Packet("zmap", image_type, profiles, width, blocks, b"", (vres, hres),
                                       threading.get_ident()))
            return rx.image_result

        def on_live(record, image_type, _reserved, height, width, frame):
            blocks = (_array(frame, height * width, np.uint8).reshape(height, width),) if rx.keep_blocks else ()
            if rx.hook:
                rx.hook("live", record)
            rx._add(rx.packets, Packet("live", image_type, height, width, blocks, thread=threading.get_ident()))
            return rx.image_result

        def on_cloud(record, _reserved, count, profiles, coords, intensity, thickness, pidx, cidx):
            blocks = ()
            if rx.keep_blocks:
                c = _array(coords, count * 3, np.float32)
                blocks = (None if c is None else c.reshape(count, 3), _array(intensity, count, np.uint16),
                          _array(thickness, count, np.uint16), _array(pidx, count, np.uint32),
                          _array(cidx, count, np.uint32))
            if rx.hook:
                rx.hook("cloud", record)
            rx._add(rx.packets, Packet("cloud", 0, profiles, count, blocks, thread=threading.get_ident()))
            return rx.image_result

        # Kept referenced for as long as SR_API may call them.
        self.callbacks = (MessageCB(on_message), PilCB(on_pil), ZilCB(on_zil), LiveCB(on_live), CloudCB(on_cloud))

    def start(self):
        assert lib.SR_API_Initalize(self.callbacks[0]) == 0
        assert lib.SR_API_RegisterPilImageCB(self.callbacks[1]) == 0
        assert lib.SR_API_RegisterZilImageCB(self.callbacks[2]) == 0
        assert lib.SR_API_RegisterLiveImageCB(self.callbacks[3]) == 0
        assert lib.SR_API_RegisterPointCloudCB(self.callbacks[4]) == 0


_address_counter = iter(range(1, 1_000_000))


def make_record(name="cam1", address=None) -> SensorRecord:
    record = SensorRecord()
    record.index = 0
    record.name = name.encode()
    if address is None:
        n = next(_address_counter)
        address = f"10.{n // 65536 % 256}.{n // 256 % 256}.{n % 256}"
    record.ipAddress = address.encode()
    record.port = 40
    return record


def address_of(record: SensorRecord) -> str:
    return record.ipAddress.decode()
