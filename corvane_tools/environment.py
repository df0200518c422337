"""What this process runs on: versions and the native libraries in use."""
from __future__ import annotations

import ctypes
import os
import platform
import sys
from dataclasses import dataclass
from typing import Dict, List, Optional

__all__ = ["LoadedLibrary", "loaded_libraries", "sr_api_version", "is_virtual_sensor",
           "package_versions"]

# File names (without prefix and suffix) of the native libraries of the stack.
_STACK_LIBRARIES = ("Veltrane_x64", "Veltrane", "SR_API")


@dataclass(frozen=True)
class LoadedLibrary:
    name: str   # "Veltrane_x64", "SR_API"
    path: str   # the file the loader mapped


def _stack_name(path: str) -> Optional[str]:
    base = os.path.basename(path)
    stem = base[3:] if base.startswith("lib") else base
    stem = stem.split(".", 1)[0]
    return stem if stem in _STACK_LIBRARIES else None


def _mapped_files() -> List[str]:
    """Files mapped into this process, in load order (Linux: /proc/self/maps)."""
    try:
        with open("/proc/self/maps", "r", encoding="utf-8", errors="replace") as maps:
            seen: Dict[str, None] = {}
            for line in maps:
                parts = line.split(None, 5)
                if len(parts) == 6 and parts[5].startswith("/"):
                    seen.setdefault(parts[5].strip(), None)
            return list(seen)
    except OSError:
        return []


def _path_of_symbol(lib: ctypes.CDLL, symbol: str) -> Optional[str]:
    """Where the loader found the library that defines `symbol` (dladdr)."""
    try:
        libdl = ctypes.CDLL(None)
        dladdr = libdl.dladdr
    except (OSError, AttributeError, TypeError):
        return None

    class DlInfo(ctypes.Structure):
        _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                    ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]

    try:
        address = ctypes.cast(getattr(lib, symbol), ctypes.c_void_p)
    except AttributeError:
        return None
    info = DlInfo()
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(DlInfo)]
    if dladdr(address, ctypes.byref(info)) and info.dli_fname:
        return os.path.realpath(info.dli_fname.decode(errors="replace"))
    return None


def loaded_libraries() -> List[LoadedLibrary]:
    """The bridge and SR_API libraries loaded in this process, with their files.

    Import ``corvane`` first: it loads them.
    """
    found = [LoadedLibrary(name, path) for path in _mapped_files()
             if (name := _stack_name(path)) is not None]
    if found:
        return found
    # No /proc (macOS, Windows): ask the loader about one symbol of each.
    import corvane
    result = []
    bridge = _path_of_symbol(corvane._lib, "sensor_manager_create")
    if bridge:
        result.append(LoadedLibrary("Veltrane_x64", bridge))
    api = _path_of_symbol(corvane._lib, "SR_API_Initalize")
    if api:
        result.append(LoadedLibrary("SR_API", api))
    return result


def _sr_api_library() -> Optional[ctypes.CDLL]:
    for library in loaded_libraries():
        if library.name == "SR_API":
            # Already loaded: this returns the same instance, it loads nothing new.
            return ctypes.CDLL(library.path)
    return None


def sr_api_version() -> Optional[str]:
    """SR_API's own version text, or None when it gives none."""
    lib = _sr_api_library()
    if lib is None:
        return None
    get_version = lib["SR_API_GetAPIVersion"]
    get_version.argtypes = [ctypes.POINTER(ctypes.c_char_p)]
    get_version.restype = ctypes.c_int32
    text = ctypes.c_char_p()
    if get_version(ctypes.byref(text)) != 0 or not text.value:
        return None
    return text.value.decode("utf-8", errors="replace")


def is_virtual_sensor() -> bool:
    """Whether the SR_API in use is the project's virtual sensor.

    The virtual sensor exports the control interface behind ``corvane_sim``
    (functions named ``SRSim_*``); the sensor maker's library has none.
    """
    lib = _sr_api_library()
    if lib is None:
        return False
    try:
        lib["SRSim_GetStats"]
    except AttributeError:
        return False
    return True


def package_versions() -> Dict[str, str]:
    """Versions of Python, the corvane package and the libraries it uses."""
    from importlib import metadata

    versions = {"python": f"{platform.python_version()} ({platform.architecture()[0]}, "
                          f"{sys.platform})"}
    for package in ("corvane", "numpy", "pillow", "tqdm", "plyfile"):
        try:
            versions[package] = metadata.version(package)
        except metadata.PackageNotFoundError:
            versions[package] = "not installed"
    return versions
