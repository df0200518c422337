"""Binary little-endian PLY files of point clouds.

PLY is what point-cloud tools read (CloudCompare, MeshLab, Open3D, PCL,
plyfile, trimesh): one ``vertex`` element with ``x``, ``y``, ``z`` as 32-bit
floats and any number of per-point scalar properties (intensity, profile
index, ...), which those tools show as scalar fields. The properties are
written as 32-bit floats too: Open3D's tensor reader keeps only float
properties (it drops integer ones). A value that a 32-bit float cannot hold
exactly (an integer beyond 2**24) makes its property a 64-bit float.
"""
from __future__ import annotations

import os
from typing import Mapping, Optional, Union

import numpy as np

__all__ = ["write_ply"]

# numpy dtype -> PLY type name; PLY knows only these fixed-size scalars.
_PLY_TYPES = {
    np.dtype(np.int8): "char",
    np.dtype(np.uint8): "uchar",
    np.dtype(np.int16): "short",
    np.dtype(np.uint16): "ushort",
    np.dtype(np.int32): "int",
    np.dtype(np.uint32): "uint",
    np.dtype(np.float32): "float",
    np.dtype(np.float64): "double",
}

_RESERVED = {"x", "y", "z"}


def write_ply(
    path: Union[str, os.PathLike],
    coordinates: np.ndarray,
    properties: Optional[Mapping[str, np.ndarray]] = None,
    comment: Optional[str] = None,
) -> int:
    """Write points as a binary little-endian PLY file.

    Parameters
    ----------
    path:
        File to create (replaced if it exists).
    coordinates:
        Array of shape (n, 3): x, y, z per point. Written as 32-bit floats.
    properties:
        Optional per-point values, name -> array of n numbers (or booleans),
        written in the given order after x, y, z, as float32 ("float"), or
        as float64 ("double") when float32 would change a value.
    comment:
        Optional one-line comment for the header.

    Returns
    -------
    The number of points written.
    """
    coords = np.asarray(coordinates)
    if coords.ndim != 2 or coords.shape[1] != 3:
        raise ValueError(f"coordinates must have shape (n, 3), got {coords.shape}")
    n = coords.shape[0]

    fields = [("x", "<f4"), ("y", "<f4"), ("z", "<f4")]
    columns = [coords[:, 0], coords[:, 1], coords[:, 2]]
    header_props = ["property float x", "property float y", "property float z"]
    for name, values in (properties or {}).items():
        _check_name(name)
        arr = np.asarray(values)
        if arr.shape != (n,):
            raise ValueError(f"property {name!r} must have shape ({n},), got {arr.shape}")
        arr = _ply_compatible(name, arr)
        fields.append((name, arr.dtype.newbyteorder("<")))
        columns.append(arr)
        header_props.append(f"property {_PLY_TYPES[arr.dtype]} {name}")

    records = np.empty(n, dtype=fields)
    for (name, _), column in zip(fields, columns):
        records[name] = column

    header = ["ply", "format binary_little_endian 1.0"]
    if comment:
        if "\n" in comment or "\r" in comment:
            raise ValueError("the PLY comment must be a single line")
        header.append(f"comment {comment}")
    header.append(f"element vertex {n}")
    header.extend(header_props)
    header.append("end_header")

    with open(path, "wb") as out:
        out.write(("\n".join(header) + "\n").encode("ascii"))
        out.write(records.tobytes())
    return n


def _check_name(name: str) -> None:
    if name in _RESERVED:
        raise ValueError(f"property name {name!r} is taken by the coordinates")
    if not name or not name.isascii() or any(c.isspace() for c in name):
        raise ValueError(f"property name {name!r} must be non-empty ASCII without spaces")


def _ply_compatible(name: str, arr: np.ndarray) -> np.ndarray:
    if not (arr.dtype == np.bool_ or np.issubdtype(arr.dtype, np.integer)
            or np.issubdtype(arr.dtype, np.floating)):
        raise ValueError(f"property {name!r} has type {arr.dtype}, which PLY cannot hold")
    single = arr.astype(np.float32)
    same = (single.astype(arr.dtype) == arr) | (np.isnan(single) & np.isnan(arr.astype(np.float64)))
    if np.all(same):
        return single
    wide = arr.astype(np.float64)
    if np.issubdtype(arr.dtype, np.integer) and not np.all(wide.astype(arr.dtype) == arr):
        raise ValueError(f"property {name!r} has integers that no float holds exactly")
    return wide
