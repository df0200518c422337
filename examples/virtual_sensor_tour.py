"""A tour of the virtual sensor: connect, configure, acquire profile images,
height maps and point clouds through SR_API with ctypes callbacks, inject a
message and a packet with corvane_sim, and print what arrived.

Run from a build tree:  PYTHONPATH=<build>/python python3 examples/virtual_sensor_tour.py
"""

import ctypes
import pathlib
import threading
from typing import Any, Dict, List, Tuple

import numpy as np

import corvane_sim

lib = corvane_sim.lib
PARAMS = pathlib.Path(__file__).resolve().parent / "params"


class SensorRecord(ctypes.Structure):
    _pack_ = 4
    _fields_ = [
        ("index", ctypes.c_int32), ("name", ctypes.c_char * 260), ("ipAddress", ctypes.c_char * 17),
        ("reserved0", ctypes.c_uint8), ("port", ctypes.c_uint16), ("reserved1", ctypes.c_uint8 * 28),
        ("status", ctypes.c_int32), ("reserved2", ctypes.c_uint8 * 28),
        ("unknownCommandCallback", ctypes.c_void_p),
        ("reserved3", ctypes.c_uint8 * (404 - 344 - ctypes.sizeof(ctypes.c_void_p))),
    ]


RecordP = ctypes.POINTER(SensorRecord)
u16p = ctypes.POINTER(ctypes.c_uint16)
MessageCB = ctypes.CFUNCTYPE(ctypes.c_int32, RecordP, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32,
                             ctypes.c_char_p)
PilCB = ctypes.CFUNCTYPE(ctypes.c_int32, RecordP, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32,
                         ctypes.c_int32, u16p, u16p, u16p, ctypes.c_int32, ctypes.c_void_p)
ZilCB = ctypes.CFUNCTYPE(ctypes.c_int32, RecordP, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32,
                         ctypes.c_float, ctypes.c_float, u16p, u16p, u16p, ctypes.c_float)
CloudCB = ctypes.CFUNCTYPE(ctypes.c_int32, RecordP, ctypes.c_int32, ctypes.c_uint32, ctypes.c_int32,
                           ctypes.POINTER(ctypes.c_float), u16p, u16p, ctypes.c_void_p, ctypes.c_void_p)

for name, args in {
    "SR_API_Initalize": [MessageCB], "SR_API_RegisterPilImageCB": [PilCB],
    "SR_API_RegisterZilImageCB": [ZilCB], "SR_API_RegisterPointCloudCB": [CloudCB],
    "SR_API_ConnectSensor": [RecordP, ctypes.c_int32], "SR_API_DisconnectSensor": [RecordP],
    "SR_API_LoadParameterSetFromFile": [RecordP, ctypes.c_char_p],
    "SR_API_StartAcquisition": [RecordP], "SR_API_StopAcquisition": [RecordP],
    "SR_API_GetErrorMsg": [ctypes.c_int32, ctypes.POINTER(ctypes.c_char_p)],
    "SR_API_GetAPIVersion": [ctypes.POINTER(ctypes.c_char_p)],
    "SR_API_GetMaximumScanRate": [RecordP, ctypes.POINTER(ctypes.c_int32)],
}.items():
    getattr(lib, name).argtypes = args
    getattr(lib, name).restype = ctypes.c_int32

lock = threading.Condition()
received: List[Tuple[str, Dict[str, Any]]] = []


def note(kind: str, **details: Any) -> None:
    with lock:
        received.append((kind, details))
        lock.notify_all()


def on_message(record: Any, msg_type: int, sub_type: int, data: int, text: bytes) -> int:
    print(f"  message type {msg_type}/{sub_type} data {data}: {text.decode() if text else None}")
    return 0


def on_profile(record: Any, image_type: int, _reserved: int, profiles: int, width: int, profile: Any,
               intensity: Any, thickness: Any, meta_size: int, meta: Any) -> int:
    block = np.ctypeslib.as_array(profile, shape=(profiles, width))
    note("profile", type=image_type, profiles=profiles, width=width,
         valid=float((block > 0).mean()), mean=float(block[block > 0].mean()) if block.any() else 0.0)
    return 0


def on_zmap(record: Any, image_type: int, profiles: int, width: int, vres: float, hres: float, zmap: Any,
            intensity: Any, thickness: Any, _reserved: float) -> int:
    block = np.ctypeslib.as_array(zmap, shape=(profiles, width))
    heights = block[block > 0] * vres
    note("zmap", type=image_type, profiles=profiles, width=width,
         height_mm=(float(heights.min()), float(heights.max())) if heights.size else None)
    return 0


def on_cloud(record: Any, _reserved: int, count: int, profiles: int, coords: Any, intensity: Any,
             thickness: Any, pidx: Any, cidx: Any) -> int:
    points = np.ctypeslib.as_array(coords, shape=(count, 3))
    valid = points[points[:, 0] > -999990.0]
    note("cloud", points=count, profiles=profiles, valid=len(valid),
         z_mm=(float(valid[:, 2].min()), float(valid[:, 2].max())) if len(valid) else None)
    return 0


callbacks = (MessageCB(on_message), PilCB(on_profile), ZilCB(on_zmap), CloudCB(on_cloud))


def check(status: int, what: str) -> None:
    if status != 0:
        text = ctypes.c_char_p()
        lib.SR_API_GetErrorMsg(status, ctypes.byref(text))
        raise RuntimeError(f"{what} failed with {status}: {text.value.decode() if text.value else None}")


def acquire(record: SensorRecord, params: pathlib.Path, packets: int) -> None:
    check(lib.SR_API_LoadParameterSetFromFile(ctypes.byref(record), str(params).encode()), "loading " + params.name)
    with lock:
        received.clear()
    check(lib.SR_API_StartAcquisition(ctypes.byref(record)), "start")
    with lock:
        lock.wait_for(lambda: len(received) >= packets, timeout=20)
    check(lib.SR_API_StopAcquisition(ctypes.byref(record)), "stop")
    print(f"{params.name}:")
    for kind, details in received[:packets]:
        print(f"  {kind}: {details}")


def main() -> None:
    check(lib.SR_API_Initalize(callbacks[0]), "initialise")
    version = ctypes.c_char_p()
    lib.SR_API_GetAPIVersion(ctypes.byref(version))
    print("SR_API:", (version.value or b"").decode())
    check(lib.SR_API_RegisterPilImageCB(callbacks[1]), "register")
    check(lib.SR_API_RegisterZilImageCB(callbacks[2]), "register")
    check(lib.SR_API_RegisterPointCloudCB(callbacks[3]), "register")

    record = SensorRecord(name=b"tour", ipAddress=b"192.168.178.200", port=40)
    print("connecting:")
    check(lib.SR_API_ConnectSensor(ctypes.byref(record), 5), "connect")
    print("  record status:", record.status)
    rate = ctypes.c_int32()
    lib.SR_API_GetMaximumScanRate(ctypes.byref(record), ctypes.byref(rate))
    print("  maximum scan rate:", rate.value, "profiles/s")

    acquire(record, PARAMS / "profile.toml", 12)
    acquire(record, PARAMS / "zmap.toml", 2)
    acquire(record, PARAMS / "point_cloud.toml", 3)

    address = record.ipAddress.decode()
    print("injected through corvane_sim:")
    corvane_sim.send_message(address, 2, 0, 42, "hello from corvane_sim")
    with lock:
        received.clear()
    corvane_sim.deliver_profile_packet(address, 1, np.full((4, 16), 1234, np.uint16))
    print("  ", received[-1])
    print("stats:", corvane_sim.stats(address))
    print("journal, last entries:")
    for entry in corvane_sim.journal()[-5:]:
        print("  ", entry)

    print("disconnecting:")
    check(lib.SR_API_DisconnectSensor(ctypes.byref(record)), "disconnect")
    lib.SR_API_Exit()


if __name__ == "__main__":
    main()
