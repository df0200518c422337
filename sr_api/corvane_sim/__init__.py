"""Control of the virtual sensor (our SR_API) from Python.

It controls the very SR_API instance that the bridge library loaded in this
process: the library is opened by its soname, so the dynamic loader hands
back the copy already loaded; only when none is loaded yet is the copy in
``corvane.libs/`` beside this package opened.

``address`` names the virtual sensor of the record with that ``ipAddress``
that most recently made an SR_API call; an address that no record has used
raises ``LookupError``. The ``deliver_*`` functions and ``send_message`` run
the callback on a thread of the virtual sensor and wait for it to return.

Every function may be called from any thread.
"""

from __future__ import annotations

import ctypes
import os
import sys
from pathlib import Path
from typing import Optional

import numpy as np

__all__ = [
    "reset",
    "fail_next",
    "journal",
    "clear_journal",
    "set_present",
    "send_message",
    "deliver_profile_packet",
    "deliver_zmap_packet",
    "deliver_live_frame",
    "deliver_point_cloud",
    "trigger",
    "stats",
    "lib",
]

_OK = 0
_UNKNOWN_ADDRESS = 1
_BAD_ARGUMENT = 4
_BUFFER_TOO_SMALL = 6


def _library_name():
    if sys.platform == "win32":
        return "SR_API.dll"
    if sys.platform == "darwin":
        return "libSR_API.dylib"
    return "libSR_API.so"


def _load() -> ctypes.CDLL:
    name = _library_name()
    try:
        # By soname: the copy the bridge already loaded, else the search path.
        return ctypes.CDLL(name)
    except OSError:
        pass
    here = Path(__file__).resolve().parent
    candidates = [here.parent / "corvane.libs" / name, here / name]
    for candidate in candidates:
        if candidate.exists():
            return ctypes.CDLL(os.fspath(candidate))
    raise ImportError(
        f"corvane_sim: the virtual sensor library {name} was not found "
        f"(looked on the loader's search path and in {candidates[0].parent})"
    )


lib = _load()


class _Stats(ctypes.Structure):
    _fields_ = [
        ("profiles_delivered", ctypes.c_uint64),
        ("packets_delivered", ctypes.c_uint64),
        ("images_delivered", ctypes.c_uint64),
        ("injected_packets", ctypes.c_uint64),
        ("messages_delivered", ctypes.c_uint64),
        ("packets_dropped", ctypes.c_uint64),
        ("trigger_pulses", ctypes.c_uint64),
        ("acquisitions_started", ctypes.c_uint64),
        ("acquiring", ctypes.c_int32),
        ("connected", ctypes.c_int32),
    ]


_i32 = ctypes.c_int32
_u32 = ctypes.c_uint32
_p = ctypes.c_void_p
_str = ctypes.c_char_p
_pi32 = ctypes.POINTER(ctypes.c_int32)


def _bind(name, argtypes, restype=_i32):
    function = getattr(lib, name)
    function.argtypes = argtypes
    function.restype = restype
    return function


_last_error = _bind("SRSim_LastError", [], ctypes.c_char_p)
_reset = _bind("SRSim_Reset", [], None)
_fail_next = _bind("SRSim_FailNext", [_str, _i32, _str, _i32])
_get_journal = _bind("SRSim_GetJournal", [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)])
_clear_journal = _bind("SRSim_ClearJournal", [], None)
_set_present = _bind("SRSim_SetPresent", [_str, _i32])
_send_message = _bind("SRSim_SendMessage", [_str, _i32, _i32, _i32, _str, _pi32])
_deliver_profile = _bind("SRSim_DeliverProfilePacket", [_str, _i32, _i32, _i32, _p, _p, _p, _pi32])
_deliver_zmap = _bind(
    "SRSim_DeliverZmapPacket",
    [_str, _i32, _i32, _i32, _p, _p, _p, ctypes.c_float, ctypes.c_float, _pi32],
)
_deliver_live = _bind("SRSim_DeliverLiveFrame", [_str, _i32, _i32, _p, _pi32])
_deliver_cloud = _bind("SRSim_DeliverPointCloud", [_str, _u32, _i32, _p, _p, _p, _p, _p, _pi32])
_trigger = _bind("SRSim_Trigger", [_str, _i32])
_get_stats = _bind("SRSim_GetStats", [_str, ctypes.POINTER(_Stats)])


def _encode(text: Optional[str]) -> Optional[bytes]:
    return None if text is None else text.encode("utf-8")


def _check(code: int) -> None:
    if code == _OK:
        return
    message = (_last_error() or b"").decode("utf-8", "replace")
    if code == _UNKNOWN_ADDRESS:
        raise LookupError(message)
    if code == _BAD_ARGUMENT:
        raise ValueError(message)
    raise RuntimeError(message)


def reset() -> None:
    """Forget injected failures, absent addresses and the journal."""
    _reset()


def fail_next(function: str, status: int, text: Optional[str] = None, times: int = 1) -> None:
    """Make the next ``times`` calls of SR_API ``function`` return ``status``."""
    if status == 0:
        raise ValueError("fail_next needs a non-zero status")
    _check(_fail_next(_encode(function), int(status), _encode(text), int(times)))


def _decode_entry(entry: bytes) -> str:
    """Entry bytes as text: UTF-8, else Latin-1, the encoding corvane gives
    sensor names (so a name like "M\xfcller" reads back as it was given)."""
    try:
        return entry.decode("utf-8")
    except UnicodeDecodeError:
        return entry.decode("latin-1")


def journal() -> list[str]:
    """Every SR_API call since the last reset/clear_journal, oldest first."""
    required = ctypes.c_size_t(0)
    size = 1 << 16
    while True:
        buffer = ctypes.create_string_buffer(size)
        code = _get_journal(buffer, size, ctypes.byref(required))
        if code == _OK:
            # Entries end with "\n" only; other line-break characters belong to
            # the texts (str.splitlines would cut a name at "\x85" or "\r").
            return [_decode_entry(entry) for entry in buffer.value.split(b"\n") if entry]
        if code != _BUFFER_TOO_SMALL:
            _check(code)
        size = max(size * 2, required.value + 4096)  # it may grow meanwhile


def clear_journal() -> None:
    _clear_journal()


def set_present(address: str, present: bool) -> None:
    """Whether a virtual sensor answers at ``address``."""
    _check(_set_present(_encode(address), 1 if present else 0))


def send_message(address: str, msg_type: int, sub_type: int, data: int, text: Optional[str]) -> int:
    """Deliver a message through the message callback; returns its result."""
    result = _i32(0)
    _check(_send_message(_encode(address), msg_type, sub_type, data, _encode(text), ctypes.byref(result)))
    return result.value


def _block(array, dtype, shape=None, name="block"):
    """``array`` as a C-contiguous array of ``dtype``, copied only when it is not
    one already (None stays None)."""
    if array is None:
        return None
    block = np.ascontiguousarray(array, dtype=dtype)
    if shape is not None and block.shape != shape:
        raise ValueError(f"{name} has shape {block.shape}, expected {shape}")
    return block


def _pointer(block):
    return None if block is None else block.ctypes.data


def _image_blocks(main, intensity, laser_line_thickness, name):
    main = np.ascontiguousarray(main, dtype=np.uint16)
    if main.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array (profiles, width), got shape {main.shape}")
    intensity = _block(intensity, np.uint16, main.shape, "intensity")
    thickness = _block(laser_line_thickness, np.uint16, main.shape, "laser_line_thickness")
    return main, intensity, thickness


def deliver_profile_packet(address: str, image_type: int, profile, intensity=None, laser_line_thickness=None) -> int:
    """Call the profile-image callback once with these blocks."""
    profile, intensity, thickness = _image_blocks(profile, intensity, laser_line_thickness, "profile")
    result = _i32(0)
    _check(
        _deliver_profile(
            _encode(address), image_type, profile.shape[0], profile.shape[1],
            _pointer(profile), _pointer(intensity), _pointer(thickness), ctypes.byref(result),
        )
    )
    return result.value


def deliver_zmap_packet(
    address: str, image_type: int, zmap, intensity=None, laser_line_thickness=None,
    vertical_resolution: float = 0.1, horizontal_resolution: float = 0.1,
) -> int:
    """Call the ZMap-image callback once with these blocks."""
    zmap, intensity, thickness = _image_blocks(zmap, intensity, laser_line_thickness, "zmap")
    result = _i32(0)
    _check(
        _deliver_zmap(
            _encode(address), image_type, zmap.shape[0], zmap.shape[1],
            _pointer(zmap), _pointer(intensity), _pointer(thickness),
            float(vertical_resolution), float(horizontal_resolution), ctypes.byref(result),
        )
    )
    return result.value


def deliver_live_frame(address: str, frame) -> int:
    """Call the live-image callback once with a uint8 frame (height, width)."""
    frame = np.ascontiguousarray(frame, dtype=np.uint8)
    if frame.ndim != 2:
        raise ValueError(f"frame must be a 2-D array (height, width), got shape {frame.shape}")
    result = _i32(0)
    _check(_deliver_live(_encode(address), frame.shape[0], frame.shape[1], _pointer(frame), ctypes.byref(result)))
    return result.value


def deliver_point_cloud(
    address: str, coordinates, profiles: int, intensity=None, laser_line_thickness=None,
    profile_index=None, column_index=None,
) -> int:
    """Call the point-cloud callback once with n points (missing arrays: null)."""
    coords = _block(coordinates, np.float32)
    if coords is None:
        count = None
    else:
        if coords.ndim != 2 or coords.shape[1] != 3:
            raise ValueError(f"coordinates must have shape (n, 3), got {coords.shape}")
        count = coords.shape[0]
    arrays = {
        "intensity": (intensity, np.uint16),
        "laser_line_thickness": (laser_line_thickness, np.uint16),
        "profile_index": (profile_index, np.uint32),
        "column_index": (column_index, np.uint32),
    }
    blocks = {}
    for name, (array, dtype) in arrays.items():
        block = _block(array, dtype, name=name)
        if block is not None:
            block = block.reshape(-1)
            if count is None:
                count = block.shape[0]
            elif block.shape[0] != count:
                raise ValueError(f"{name} has {block.shape[0]} values, expected {count}")
        blocks[name] = block
    result = _i32(0)
    _check(
        _deliver_cloud(
            _encode(address), count or 0, int(profiles), _pointer(coords),
            _pointer(blocks["intensity"]), _pointer(blocks["laser_line_thickness"]),
            _pointer(blocks["profile_index"]), _pointer(blocks["column_index"]),
            ctypes.byref(result),
        )
    )
    return result.value


def trigger(address: str, pulses: int = 1) -> None:
    """External trigger pulses (positive forward, negative backward)."""
    _check(_trigger(_encode(address), int(pulses)))


def stats(address: str) -> dict:
    """Counters and state of the virtual sensor at ``address``."""
    s = _Stats()
    _check(_get_stats(_encode(address), ctypes.byref(s)))
    values = {name: getattr(s, name) for name, _ in _Stats._fields_}
    values["acquiring"] = bool(values["acquiring"])
    values["connected"] = bool(values["connected"])
    return values
