"""Point clouds from Python: acquisition through the bridge, and the text file.

The ``corvane`` module leaves the bridge's point-cloud exports unbound; this
module binds them with ctypes on ``corvane._lib`` and runs the whole road on
a connected :class:`corvane.SmartRay`::

    sensor.prepare_acquisition("params.toml", 200, POINT_CLOUD)
    path = acquire_point_cloud(sensor, "scans/part")      # scans/part_1.txt
    cloud = read_point_cloud_file(path)
    cloud.coordinates[cloud.valid]                          # (n, 3) x, y, z

The only way points leave the bridge is its text file; ``read_point_cloud_file``
reads that file back into numpy arrays.
"""
from __future__ import annotations

import os
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, Optional, Sequence, Tuple, Union

import numpy as np

__all__ = [
    "POINT_CLOUD", "INVALID_X_LIMIT", "OPTIONAL_COLUMNS",
    "PointCloudFile", "read_point_cloud_file", "acquire_point_cloud",
    "point_cloud_file_name",
]

PathLike = Union[str, os.PathLike]

#: Acquisition type of point clouds, for ``SmartRay.prepare_acquisition``.
POINT_CLOUD = 5

#: A point whose x is at or below this is SR_API's marker for "no point".
INVALID_X_LIMIT = -999990.0

#: The optional columns of the text file, in file order:
#: (name in PointCloudFile, header text, field width).
OPTIONAL_COLUMNS = (
    ("profile", "Profile", 12),
    ("column", "Column", 10),
    ("intensity", "Intens.", 10),
    ("laser_line_thickness", "LLT", 10),
)
_OPTIONAL_NAMES = tuple(name for name, _, _ in OPTIONAL_COLUMNS)
_OPTIONAL_WIDTH = {name: width for name, _, width in OPTIONAL_COLUMNS}
_OPTIONAL_DTYPE = {"profile": np.uint32, "column": np.uint32,
                   "intensity": np.uint16, "laser_line_thickness": np.uint16}
_HEADER_NAMES = ("id", "p.x", "p.y", "p.z") + tuple(h for _, h, _ in OPTIONAL_COLUMNS)
_NOTE_PREFIX = "NOTE: transportRes = "
_ID_WIDTH = 10

# Which optional columns a data line with k fields carries, told apart by the
# width of its first optional field (12: Profile comes first, else 10). SR_API
# delivers profile and column index together, and the line thickness only
# with the intensity; these are the sets that fit each case.
_INFERRED_COLUMNS = {
    (5, 12): ("profile",),
    (5, 10): ("intensity",),
    (6, 12): ("profile", "column"),
    (6, 10): ("intensity", "laser_line_thickness"),
    (7, 12): ("profile", "column", "intensity"),
    (7, 10): ("column", "intensity", "laser_line_thickness"),
    (8, 12): _OPTIONAL_NAMES,
}

# A coordinate as the bridge writes it: fixed point with 3 decimals, or the
# texts of NaN and the infinities.
_COORDINATE = r"[-+]?(?:\d+\.\d{3}|nan|inf)"
_HEAD = re.compile(rf"(\d+) *({_COORDINATE}) *({_COORDINATE}) *({_COORDINATE})")


@dataclass
class PointCloudFile:
    """The contents of a point-cloud text file.

    ``ids`` (uint32) and ``coordinates`` (float64, shape (n, 3): x, y, z as
    written, 3 decimals) are always there. Each optional column (``profile``,
    ``column``: uint32; ``intensity``, ``laser_line_thickness``: uint16) is an
    array when every point has it, None when no point has it, and a numpy
    masked array when only some point clouds of the file carried it.
    """

    path: Path
    transport_resolution: float
    ids: np.ndarray
    coordinates: np.ndarray
    profile: Optional[np.ndarray] = None
    column: Optional[np.ndarray] = None
    intensity: Optional[np.ndarray] = None
    laser_line_thickness: Optional[np.ndarray] = None
    columns: Tuple[str, ...] = field(default=())

    def __len__(self) -> int:
        return len(self.ids)

    @property
    def valid(self) -> np.ndarray:
        """Mask of the measured points (x above the invalid marker, or NaN)."""
        x = self.coordinates[:, 0]
        return (x > INVALID_X_LIMIT) | np.isnan(x)

    def optional(self) -> Dict[str, np.ndarray]:
        """The optional columns that the file holds, by name, in file order."""
        return {name: getattr(self, name) for name in _OPTIONAL_NAMES
                if getattr(self, name) is not None}


def point_cloud_file_name(file_base_name: PathLike, index: int = 1) -> Path:
    """Name of the file that a save writes: ``<base>_<index>.txt``.

    A point-cloud acquisition sets the index to 1, so every acquisition with
    the same base name replaces the same file.
    """
    return Path(f"{os.fspath(file_base_name)}_{index}.txt")


def read_point_cloud_file(path: PathLike,
                          columns: Optional[Sequence[str]] = None) -> PointCloudFile:
    """Read a point-cloud text file written by the bridge.

    Parameters
    ----------
    path:
        The file (``<base>_<index>.txt``).
    columns:
        The optional columns that the data lines carry, e.g.
        ``("intensity",)``. The file does not name them per line, so by
        default they are inferred from the field count and widths (see
        ``docs/python-api.md``); give them when the point clouds were
        delivered with an unusual set of arrays.

    Raises
    ------
    ValueError
        The file is not a point-cloud file, or a line cannot be read; the
        message names the file and the line.
    """
    path = Path(path)
    if columns is not None:
        columns = _check_columns(columns)
    # The bridge writes the platform's line end (CR LF on Windows).
    raw = path.read_bytes().replace(b"\r\n", b"\n")
    try:
        text = raw.decode("ascii")
    except UnicodeDecodeError as error:
        line = raw.count(b"\n", 0, error.start) + 1
        raise ValueError(f"{path}:{line}: not a point-cloud file (a byte that is not "
                         f"ASCII)") from None
    parts = text.split("\n", 4)
    transport_resolution = _read_header(path, parts)
    body = parts[4] if len(parts) > 4 else ""
    data = body.split("\n")
    if data and data[-1] == "":
        data.pop()

    parsed = _parse_fixed_width(data, columns)
    if parsed is None:
        parsed = _parse_line_by_line(path, data, columns)
    ids, coordinates, optional, present = parsed
    _check_unsigned(path, ids, np.uint32, "id")

    result = PointCloudFile(path=path, transport_resolution=transport_resolution,
                            ids=ids.astype(np.uint32), coordinates=coordinates)
    held = []
    for name in _OPTIONAL_NAMES:
        if name not in optional:
            continue
        values = optional[name]
        mask = present[name]
        _check_unsigned(path, values[mask], _OPTIONAL_DTYPE[name], name,
                        rows=np.flatnonzero(mask))
        values = np.where(mask, values, 0).astype(_OPTIONAL_DTYPE[name])
        if mask.all():
            setattr(result, name, values)
        else:
            setattr(result, name, np.ma.masked_array(values, mask=~mask))
        held.append(name)
    result.columns = tuple(held)
    return result


def _check_columns(columns: Sequence[str]) -> Tuple[str, ...]:
    columns = tuple(columns)
    unknown = [c for c in columns if c not in _OPTIONAL_NAMES]
    if unknown:
        raise ValueError(f"unknown columns {unknown}; known: {list(_OPTIONAL_NAMES)}")
    if columns != tuple(n for n in _OPTIONAL_NAMES if n in columns):
        raise ValueError(f"columns must be distinct and in file order {list(_OPTIONAL_NAMES)}")
    return columns


def _parse_fixed_width(data, columns):
    """Column slices of a file whose lines all have one layout, or None.

    This is the common file (one acquisition, one set of arrays, no value
    wider than its field) and needs no per-line work in Python.
    """
    n = len(data)
    if n == 0:
        return None
    length = len(data[0])
    names = columns if columns is not None else _layout_of(data[0])
    if names is None:
        return None
    widths = [_ID_WIDTH, 12, 12, 12] + [_OPTIONAL_WIDTH[c] for c in names]
    if sum(widths) != length or any(len(line) != length for line in data):
        return None
    matrix = np.frombuffer("".join(data).encode("ascii"), dtype=np.uint8).reshape(n, length)
    fields = []
    offset = 0
    for width in widths:
        fields.append(np.ascontiguousarray(matrix[:, offset:offset + width])
                      .view(f"S{width}").ravel())
        offset += width
    try:
        ids = fields[0].astype(np.int64)
        coordinates = np.stack([f.astype(np.float64) for f in fields[1:4]], axis=1)
        optional = {name: f.astype(np.int64) for name, f in zip(names, fields[4:])}
    except ValueError:
        return None  # some field is not where the layout puts it
    present = {name: np.ones(n, dtype=bool) for name in names}
    return ids, coordinates, optional, present


def _parse_line_by_line(path: Path, data, columns):
    """Any file: lines of several layouts, or values wider than their field."""
    n = len(data)
    ids = np.zeros(n, dtype=np.int64)
    coordinates = np.zeros((n, 3), dtype=np.float64)
    optional = {name: np.zeros(n, dtype=np.int64) for name in _OPTIONAL_NAMES}
    present = {name: np.zeros(n, dtype=bool) for name in _OPTIONAL_NAMES}
    layouts: Dict[int, Tuple[str, ...]] = {}
    for row, line in enumerate(data):
        number = row + 5
        head = _HEAD.match(line)
        if head is None:
            raise ValueError(f"{path}:{number}: not a data line: {line.rstrip()!r}")
        rest = line[head.end():].split()
        # Lines of one point cloud share a layout: infer it once per field count.
        names = columns if columns is not None else layouts.get(len(rest))
        if names is None:
            names = _layout_of(line)
            if names is None:
                raise ValueError(f"{path}:{number}: cannot tell which optional columns "
                                 f"its {4 + len(rest)} fields are; pass columns=")
            layouts[len(rest)] = names
        if len(rest) != len(names):
            raise ValueError(f"{path}:{number}: expected {4 + len(names)} fields, "
                             f"got {4 + len(rest)}")
        try:
            ids[row] = int(head.group(1))
            coordinates[row] = [float(head.group(i)) for i in (2, 3, 4)]
            for name, value in zip(names, rest):
                optional[name][row] = int(value)
                present[name][row] = True
        except ValueError:
            raise ValueError(f"{path}:{number}: not a data line: {line.rstrip()!r}") from None
    used = {name for name in _OPTIONAL_NAMES if present[name].any()}
    return (ids, coordinates, {k: v for k, v in optional.items() if k in used},
            {k: v for k, v in present.items() if k in used})


def _layout_of(line: str) -> Optional[Tuple[str, ...]]:
    """The optional columns of a data line, from its field count and widths."""
    head = _HEAD.match(line)
    if head is None:
        return None
    rest = line[head.end():]
    starts = [m.start() for m in re.finditer(r"\S+", rest)]
    if not starts:
        return ()
    # The first optional field ends where the next one starts, or at the end
    # of the line (a line ends with the padding of its last field).
    end = starts[1] if len(starts) > 1 else len(rest)
    width = 12 if end - starts[0] >= 12 else 10
    return _INFERRED_COLUMNS.get((4 + len(starts), width))


def _check_unsigned(path: Path, values: np.ndarray, dtype, what: str, rows=None) -> None:
    limit = np.iinfo(dtype).max
    bad = np.flatnonzero((values < 0) | (values > limit))
    if bad.size:
        row = int(bad[0] if rows is None else rows[bad[0]]) + 5
        raise ValueError(f"{path}:{row}: {what} must be an unsigned integer up to {limit}")


def _read_header(path: Path, lines) -> float:
    if len(lines) < 4 or lines[0].strip() or lines[2].strip():
        raise ValueError(f"{path}: not a point-cloud file (expected an empty line, the "
                         f"transport-resolution note, an empty line and the column header)")
    note = lines[1]
    if not note.startswith(_NOTE_PREFIX):
        raise ValueError(f"{path}:2: expected {_NOTE_PREFIX!r}, got {note!r}")
    try:
        resolution = float(note[len(_NOTE_PREFIX):])
    except ValueError:
        raise ValueError(f"{path}:2: transport resolution {note[len(_NOTE_PREFIX):]!r} "
                         f"is not a number") from None
    if tuple(lines[3].split()) != _HEADER_NAMES:
        raise ValueError(f"{path}:4: expected the column header {' '.join(_HEADER_NAMES)}, "
                         f"got {lines[3].strip()!r}")
    return resolution


def acquire_point_cloud(sensor, file_base_name: PathLike = "Point_Cloud_data", *,
                        config_file: Optional[PathLike] = None,
                        profile_count: Optional[int] = None,
                        transport_resolution: float = 0.1,
                        include_invalid_points: bool = True,
                        timeout_ms: int = 15000, step_ms: int = 100) -> Path:
    """Run one point-cloud acquisition on a connected SmartRay; save it.

    Steps: (with ``config_file``: ``sensor.prepare_acquisition(config_file,
    profile_count, POINT_CLOUD)``), drop stored images and point clouds,
    prepare the bridge's point-cloud export, start, wait until the
    configured number of profiles has arrived, write the text file, stop.

    Parameters
    ----------
    sensor:
        A connected ``corvane.SmartRay``, prepared for point clouds unless
        ``config_file`` is given.
    file_base_name:
        Path of the file without ``_1.txt``; relative to the current
        directory. Its directory must exist.
    transport_resolution:
        Distance between profiles along the transport, in millimetres; the
        file's note line carries it.
    include_invalid_points:
        Also write points that the sensor could not measure (x = -1000000).
    timeout_ms, step_ms:
        Longest wait for the profiles, and the polling step (both > 0).

    Returns
    -------
    The path of the text file written (``<file_base_name>_1.txt``).

    Raises
    ------
    corvane.SmartRayFatalError
        The wait timed out or the sensor reported an error; the bridge has
        stopped the sensors and shut SR_API down (make a new SmartRay).
    OSError
        The file's directory is missing, an old file of that name cannot be
        removed, or the bridge could not write the whole file (a full disk:
        errno ENOSPC, a file size limit: EFBIG). What reached the disk is
        kept as ``<file_base_name>_1.txt.partial``, named in the message.
    ValueError
        Bad arguments.
    """
    from . import _exports

    if isinstance(timeout_ms, bool) or not isinstance(timeout_ms, int) or timeout_ms <= 0:
        raise ValueError(f"timeout_ms must be a positive integer, got {timeout_ms!r}")
    if isinstance(step_ms, bool) or not isinstance(step_ms, int) or step_ms <= 0:
        raise ValueError(f"step_ms must be a positive integer, got {step_ms!r}")
    if timeout_ms > 2**31 - 1:
        raise ValueError(f"timeout_ms must fit 32 bits, got {timeout_ms}")
    base = os.fspath(file_base_name)
    if not base:
        raise ValueError("file_base_name must not be empty")
    path = point_cloud_file_name(base)
    directory = path.parent if str(path.parent) else Path(".")
    if not directory.is_dir():
        raise FileNotFoundError(f"the folder {str(directory)!r} for the point-cloud file "
                                f"does not exist")
    if not os.access(directory, os.W_OK):
        raise PermissionError(f"the folder {str(directory)!r} for the point-cloud file "
                              f"is not writable")

    if config_file is not None:
        if profile_count is None:
            raise ValueError("profile_count is needed with config_file")
        sensor.prepare_acquisition(os.fspath(config_file), profile_count, POINT_CLOUD)

    handle = sensor._sensor
    # Point clouds of an earlier acquisition would otherwise end up in this file.
    sensor.clear_image_data_cache()
    _exports.prepare_point_clouds_acquisition(handle, os.fsencode(base),
                                              float(transport_resolution),
                                              bool(include_invalid_points),
                                              timeout_ms, step_ms)
    try:
        # Started inside: a Ctrl-C that comes right after the start still stops it.
        sensor.start_acquisition()
        _exports.point_cloud_acquisition(handle)
        # The save replaces the file but reports nothing when it cannot write;
        # without the old file a failed save shows as a missing file.
        try:
            path.unlink()
        except FileNotFoundError:
            pass
        _exports.save_last_point_cloud_acquisition(handle)
        save_errno = _exports.last_point_cloud_save_errno(handle)
    except BaseException as error:
        _exports.stop_after_failure(sensor, error)
        raise
    sensor.stop_acquisition()
    if save_errno:
        raise _not_written_whole(path, save_errno)
    if not path.is_file():
        raise OSError(f"the bridge could not write the point-cloud file {str(path)!r}")
    return path


def _not_written_whole(path: Path, save_errno: int) -> OSError:
    """The error of a save that did not write the whole file; a partial file
    is renamed so that it cannot pass for a whole one."""
    reason = f"{os.strerror(save_errno)}: the point-cloud file was not written whole"
    if not path.is_file():
        return OSError(save_errno, reason, str(path))  # nothing reached the disk
    partial = path.with_name(path.name + ".partial")
    try:
        os.replace(path, partial)
    except OSError:
        try:
            path.unlink()
        except OSError:
            reason += f" (the partial file {str(path)!r} stays: it could not be renamed)"
        else:
            reason += " (the partial file was removed)"
    else:
        reason += f" (what reached the disk is in {str(partial)!r})"
    return OSError(save_errno, reason, str(path))

