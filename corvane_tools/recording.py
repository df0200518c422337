"""Recordings: the images of a stream in a folder that numpy alone reads.

    with Sensor(address, params="line.toml") as cam:
        cam.record("run1", count=100)
    with Recording("run1") as rec:
        for image in rec:            # Image objects, as grab() gave them
            ...

A recording is a folder (format ``corvane-recording``, version 1):

- ``manifest.json``: what the images are (``kind``, ``image_data_type``,
  ``width``, ``profiles``, ``planes``, ``meta_data``, ``transport_resolution_mm``,
  ``origin``, ``zmap_resolution_mm``), where they came from (``source``,
  ``parameter_set``, ``created``) and how the recording ended (``complete``,
  ``images``, ``ended``, ``skipped``);
- ``heights.npy`` and, as the image data type carries them, ``intensity.npy``
  and ``laser_line_thickness.npy``: ``<u2`` arrays (N, profiles, width);
- ``images.npy``: one row per image (``IMAGES_DTYPE``);
- ``meta.npy`` with ``meta_data``: the per-profile meta-data (N, profiles) of
  ``META_DTYPE``;
- ``replay.toml``: a parameter set with which the virtual sensor replays the
  recording; ``parameter_set.toml``: a copy of the parameter-set file in force.

The writer appends image after image and fixes up each ``.npy`` header's
first dimension once the image's bytes are in every file (``images.npy``
last), so the files hold whole images up to the last one written whatever
ends the process. The reader takes N as the smallest first dimension over the
files, never more than their bytes hold, and maps the files (read-only
memory maps: nothing is read before it is used).
"""
from __future__ import annotations

import ast
import datetime
import json
import math
import os
import shutil
import struct
import time
from pathlib import Path
from typing import IO, Any, Dict, Iterator, List, Mapping, Optional, Tuple, Union

import numpy as np

from .image import (DATA_TYPE_PLANES, IMAGE_KINDS, META_DATA_LAYOUTS, SENSOR_MODELS, Image,
                    Origin, Resolution, float32_decimal as _f32)

__all__ = ["Recording", "RecordingWriter", "RecordingError", "IMAGES_DTYPE", "META_DTYPE",
           "PLANES", "FORMAT", "VERSION"]

FORMAT = "corvane-recording"
VERSION = 1

#: One row of ``images.npy`` per image: its sequence number; ``received_at``
#: the wall-clock time (seconds since 1970) its last packet arrived;
#: ``first_packet_at`` and ``last_packet_at`` on the recording process's
#: ``time.monotonic()`` clock (``Image.first_packet_at`` and
#: ``Image.received_at``); ``skipped`` as ``Image.skipped``; the image's mm per
#: value (``vertical_resolution``, the ZMap callback's for ZMap images) and
#: per column (``horizontal_resolution``).
IMAGES_DTYPE = np.dtype([
    ("sequence", "<u8"), ("received_at", "<f8"), ("first_packet_at", "<f8"),
    ("last_packet_at", "<f8"), ("skipped", "<u4"), ("vertical_resolution", "<f4"),
    ("horizontal_resolution", "<f4"),
])
#: The per-profile meta-data, 24 bytes in the order the sensor hands them out.
META_DTYPE = META_DATA_LAYOUTS[24]

#: The planes of each image data type, in the order of the manifest.
PLANES: Dict[int, List[str]] = {data_type: list(names) for types in DATA_TYPE_PLANES.values()
                                for data_type, names in types.items()}
_ZMAP_TYPES = tuple(DATA_TYPE_PLANES["zmap"])

_PLANE_DTYPE = np.dtype("<u2")
_MAGIC = b"\x93NUMPY"
_MAX_HEADER = 1 << 20          # a larger .npy header is not one of ours
_MAX_MANIFEST = 1 << 20        # the virtual sensor reads at most this much
_MANIFEST_EVERY_S = 1.0        # how often the manifest's count follows while recording
_LARGEST_COUNT = 2**64 - 1     # headers leave room for a first dimension this long
_RESERVE = ".space-reserve"    # freed for the last manifest
_RESERVE_BYTES = 8 << 10

PathLike = Union[str, "os.PathLike[str]"]


def folder_in_use(path: PathLike) -> bool:
    """Whether a recording cannot go into `path`: it exists and is not an
    empty folder."""
    folder = Path(path)
    return folder.exists() and not (folder.is_dir() and not any(folder.iterdir()))


class RecordingError(ValueError):
    """A folder that is not a readable recording, or an image that does not
    fit the recording it is appended to; the text says why."""


# ---- .npy headers ------------------------------------------------------------

def _header_text(dtype: np.dtype, shape: Tuple[int, ...]) -> str:
    descr = np.lib.format.dtype_to_descr(dtype)
    return "{'descr': %r, 'fortran_order': False, 'shape': %r, }" % (descr, shape)


def _header_bytes(dtype: np.dtype, shape: Tuple[int, ...], length: int) -> bytes:
    """A version 1.0 header of exactly `length` bytes (padded with spaces)."""
    text = _header_text(dtype, shape).encode("latin-1")
    room = length - len(_MAGIC) - 4 - 1
    if len(text) > room:
        raise RecordingError(f"a header of shape {shape} does not fit {length} bytes")
    return _MAGIC + b"\x01\x00" + struct.pack("<H", length - 10) + text.ljust(room) + b"\n"


def _header_length(dtype: np.dtype, shape: Tuple[int, ...]) -> int:
    """Header bytes that hold any first dimension, a multiple of 64."""
    widest = (_LARGEST_COUNT,) + tuple(shape[1:])
    needed = len(_MAGIC) + 4 + len(_header_text(dtype, widest)) + 1
    return -(-needed // 64) * 64


class _NpyHeader:
    __slots__ = ("dtype", "shape", "fortran", "offset")

    def __init__(self, dtype: np.dtype, shape: Tuple[int, ...], fortran: bool, offset: int) -> None:
        self.dtype, self.shape, self.fortran, self.offset = dtype, shape, fortran, offset


def _read_header(path: Path, name: str) -> Tuple[_NpyHeader, int]:
    """The header of a .npy file and the file's size; RecordingError with
    the file's name and the fault."""
    if path.exists() and not path.is_file():  # a FIFO would block the open
        raise RecordingError(f"{name} is not a regular file")
    try:
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            lead = f.read(12)
            if len(lead) < 10 or not lead.startswith(_MAGIC):
                if len(lead) < 10 and _MAGIC.startswith(lead[:6]):
                    raise RecordingError(f"{name} ends inside its header")
                raise RecordingError(f"{name} does not start with the .npy magic \\x93NUMPY")
            major = lead[6]
            if major == 1:
                length, start = struct.unpack("<H", lead[8:10])[0], 10
            elif major in (2, 3) and len(lead) >= 12:
                length, start = struct.unpack("<I", lead[8:12])[0], 12
            else:
                raise RecordingError(f"{name}: .npy version {major}.{lead[7]} is not known")
            if length > _MAX_HEADER:
                raise RecordingError(f"{name}: a header of {length} bytes is not one of a recording")
            f.seek(start)
            raw = f.read(length)
    except FileNotFoundError:
        raise RecordingError(f"{name} is missing") from None
    except IsADirectoryError:
        raise RecordingError(f"{name} is not a regular file") from None
    except OSError as error:
        raise RecordingError(f"{name} cannot be read ({error.strerror or error})") from None
    if len(raw) < length:
        raise RecordingError(f"{name} ends inside its header")
    try:
        fields = ast.literal_eval(raw.decode("utf-8" if major == 3 else "latin-1"))
        dtype = np.lib.format.descr_to_dtype(fields["descr"])
        shape = tuple(int(n) for n in fields["shape"])
        fortran = bool(fields["fortran_order"])
    except Exception as error:
        raise RecordingError(f"{name}: the header does not parse ({error})") from None
    if any(n < 0 for n in shape):
        raise RecordingError(f"{name}: shape {shape} has a negative dimension")
    return _NpyHeader(dtype, shape, fortran, start + length), size


# ---- the writer --------------------------------------------------------------

class _GrowingNpy:
    """A .npy file of rows appended one image at a time; the header's first
    dimension says how many are whole."""

    def __init__(self, path: Path, dtype: np.dtype, row_shape: Tuple[int, ...]) -> None:
        self.path, self.dtype, self.row_shape = path, dtype, row_shape
        self.item_bytes = int(np.prod(row_shape, dtype=np.int64)) * dtype.itemsize
        self.header_length = _header_length(dtype, (0,) + row_shape)
        self.count = 0
        self._file: Optional[IO[bytes]] = open(path, "xb", buffering=0)
        self._write_at(0, self._header())

    def _header(self) -> bytes:
        return _header_bytes(self.dtype, (self.count,) + self.row_shape, self.header_length)

    def _write_at(self, offset: int, data: "bytes | memoryview") -> None:
        assert self._file is not None
        view = memoryview(data).cast("B")
        while view:
            written = os.pwrite(self._file.fileno(), view, offset)
            view, offset = view[written:], offset + written

    def append(self, item: np.ndarray) -> None:
        """The bytes of one more image, behind the whole ones."""
        data = np.ascontiguousarray(item, dtype=self.dtype)
        assert data.nbytes == self.item_bytes
        self._write_at(self.header_length + self.count * self.item_bytes, data.data)

    def commit(self) -> None:
        """The header counts the image appended last."""
        self.count += 1
        self._write_at(0, self._header())

    def cut_to(self, count: int) -> None:
        """Keep `count` images: drop what was written of a failed one."""
        if self._file is not None:
            self.count = min(self.count, count)
            self._write_at(0, self._header())
            os.ftruncate(self._file.fileno(), self.header_length + self.count * self.item_bytes)

    def close(self) -> None:
        if self._file is not None:
            self._file.close()
            self._file = None


def _missing_plane(image: Image, data_type: int) -> Optional[str]:
    for name in PLANES[data_type]:
        if getattr(image, name) is None:
            return f"image {image.sequence} of image data type {data_type} has no {name} plane"
    return None


def _finite(value: float) -> Optional[float]:
    return float(value) if math.isfinite(value) else None


class RecordingWriter:
    """Writes a recording image by image into a new folder.

    ``RecordingWriter(path, *, source=None, parameter_set=None,
    parameter_file=None)``: `path` must not exist or be an empty folder
    (FileExistsError otherwise). `source` (address, name, model, part number)
    and `parameter_set` (what was configured) go into the manifest as they
    are; `parameter_file` is copied beside it as ``parameter_set.toml``.

    ``append(image)`` adds one :class:`Image`; the first fixes the layout
    (kind, image data type, shape, origin, transport resolution, meta-data)
    and later ones must match it, with every plane of its image data type
    (RecordingError otherwise, nothing written).
    ``close(complete, ended)`` writes the final manifest; as a context manager
    an exception marks the recording as cut short. An OSError while writing
    (a full disk) leaves the files holding the images before it; the writer
    then refuses further images, and ``close`` drops the part written of the
    failed one.
    """

    def __init__(self, path: PathLike, *, source: Optional[Dict[str, Any]] = None,
                 parameter_set: Optional[Dict[str, Any]] = None,
                 parameter_file: Optional[PathLike] = None) -> None:
        for what, value in (("source", source), ("parameter_set", parameter_set)):
            try:
                json.dumps(value, allow_nan=False)
            except (TypeError, ValueError) as error:
                raise TypeError(f"{what} must be plain JSON data: {error}") from None
        self.path = Path(path)
        if folder_in_use(self.path):
            raise FileExistsError(17, "the recording's folder exists and is not empty",
                                  str(self.path))
        self.path.mkdir(parents=True, exist_ok=True)
        self._source = source
        self._parameter_set = dict(parameter_set) if parameter_set is not None else None
        if parameter_file is not None:
            shutil.copyfile(parameter_file, self.path / "parameter_set.toml")
            self._parameter_set = dict(self._parameter_set or {}, copy="parameter_set.toml")
        self._clock_offset = time.time() - time.monotonic()
        self._created = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        self._files: Dict[str, _GrowingNpy] = {}
        self._layout: Optional[Dict[str, Any]] = None
        self._count = 0
        self._skipped = 0
        self._first_at = math.nan
        self._last_at = math.nan
        self._failure: Optional[BaseException] = None
        self._closed = False
        self._manifest_at = -math.inf
        self._zmap_resolution: Optional[Dict[str, Optional[float]]] = None

    @property
    def images(self) -> int:
        """Whole images written."""
        return self._count

    @property
    def nbytes(self) -> int:
        """Bytes of the whole images in the .npy files (headers left out)."""
        return sum(f.count * f.item_bytes for f in self._files.values())

    # ---- layout ----

    def _start(self, image: Image) -> None:
        kind, data_type = image.kind, image.image_data_type
        if data_type not in PLANES or (data_type in _ZMAP_TYPES) != (kind == "zmap"):
            raise RecordingError(f"a {kind} image of image data type {data_type} cannot be "
                                 f"recorded (profile: 1, 9, 3; zmap: 10, 11, 12)")
        missing = _missing_plane(image, data_type)
        if missing:
            raise RecordingError(missing)
        profiles, width = image.shape
        meta = image.meta
        if meta is not None and (meta.dtype != META_DTYPE or meta.shape != (profiles,)):
            raise RecordingError(f"meta-data of {meta.dtype.itemsize} bytes x {meta.shape} "
                                 f"per image cannot be recorded (24 bytes per profile)")
        self._layout = {"kind": kind, "image_data_type": data_type, "shape": (profiles, width),
                        "origin": image.origin, "transport": image.resolution.y_mm,
                        "meta": meta is not None}
        try:
            self._create(image)
        except BaseException as error:
            self._failure = error
            raise

    def _create(self, image: Image) -> None:
        layout = self._layout
        assert layout is not None
        profiles, width = layout["shape"]
        # Room kept for the last manifest, should the disk fill up meanwhile.
        with open(self.path / _RESERVE, "xb") as f:
            f.write(bytes(_RESERVE_BYTES))
        for name in PLANES[layout["image_data_type"]]:
            self._files[name] = _GrowingNpy(self.path / f"{name}.npy", _PLANE_DTYPE,
                                            (profiles, width))
        if layout["meta"]:
            self._files["meta"] = _GrowingNpy(self.path / "meta.npy", META_DTYPE, (profiles,))
        # Last, so that its header is fixed up after the others'.
        self._files["images"] = _GrowingNpy(self.path / "images.npy", IMAGES_DTYPE, ())
        self._zmap_resolution = ({"vertical": _finite(image.resolution.z_mm),
                                  "horizontal": _finite(image.resolution.x_mm)}
                                 if layout["kind"] == "zmap" else None)
        self._write_replay_set()
        # Before any image: a recording ended inside its first one says so.
        self._write_manifest(complete=False, ended=None)

    def _misfit(self, image: Image) -> Optional[str]:
        layout = self._layout
        assert layout is not None
        for what, want, got in (("kind", layout["kind"], image.kind),
                                ("image data type", layout["image_data_type"],
                                 image.image_data_type),
                                ("shape", layout["shape"], image.shape),
                                ("origin", layout["origin"], image.origin),
                                ("meta-data", layout["meta"], image.meta is not None)):
            if want != got:
                return f"{what} {got} differs from the recording's {want}"
        transport = image.resolution.y_mm
        if not (transport == layout["transport"] or
                (math.isnan(transport) and math.isnan(layout["transport"]))):
            return (f"transport resolution {transport} mm differs from the recording's "
                    f"{layout['transport']} mm")
        if image.meta is not None and image.meta.dtype != META_DTYPE:
            return "its meta-data layout differs from the recording's"
        return _missing_plane(image, layout["image_data_type"])

    # ---- images ----

    def append(self, image: Image) -> None:
        """Add one image behind the others (see the class)."""
        if self._closed:
            raise RecordingError(f"the recording '{self.path}' is closed")
        if self._failure is not None:
            raise RecordingError(f"the recording '{self.path}' failed before "
                                 f"({self._failure}); it holds {self._count} images")
        if self._layout is None:
            self._start(image)
        else:
            why = self._misfit(image)
            if why is not None:
                raise RecordingError(f"image {image.sequence} does not fit the recording: {why}")
        assert self._layout is not None
        row = np.zeros((), IMAGES_DTYPE)
        row["sequence"] = image.sequence
        row["received_at"] = image.received_at + self._clock_offset
        row["first_packet_at"] = image.first_packet_at
        row["last_packet_at"] = image.received_at
        row["skipped"] = min(image.skipped, 2**32 - 1)
        row["vertical_resolution"] = image.resolution.z_mm
        row["horizontal_resolution"] = image.resolution.x_mm
        planes = {"heights": image.heights, "intensity": image.intensity,
                  "laser_line_thickness": image.laser_line_thickness, "meta": image.meta,
                  "images": row}
        try:
            for name, file in self._files.items():
                plane = planes[name]
                assert plane is not None  # checked above
                file.append(plane)
            for file in self._files.values():
                file.commit()
        except BaseException as error:
            self._failure = error
            raise
        self._count += 1
        self._skipped += image.skipped
        if self._count == 1:
            self._first_at = image.received_at
        self._last_at = image.received_at
        if time.monotonic() - self._manifest_at >= _MANIFEST_EVERY_S:
            try:
                self._write_manifest(complete=False, ended=None)
            except BaseException as error:
                self._failure = error
                raise

    # ---- the manifest ----

    def _manifest(self, complete: bool, ended: Optional[str]) -> Dict[str, Any]:
        layout = self._layout
        assert layout is not None
        origin: Optional[Origin] = layout["origin"]
        return {
            "format": FORMAT, "version": VERSION, "kind": layout["kind"],
            "image_data_type": layout["image_data_type"], "width": layout["shape"][1],
            "profiles": layout["shape"][0], "planes": PLANES[layout["image_data_type"]],
            "zmap_resolution_mm": self._zmap_resolution,
            "transport_resolution_mm": _finite(layout["transport"]),
            "origin": None if origin is None else {"x": origin.x, "y": origin.y},
            "meta_data": layout["meta"], "parameter_set": self._parameter_set,
            "source": self._source, "created": self._created, "complete": complete,
            "images": self._count, "ended": ended, "skipped": self._skipped,
        }

    def _write_manifest(self, complete: bool, ended: Optional[str]) -> None:
        # A new file renamed over the old: a reader sees one or the other whole.
        text = json.dumps(self._manifest(complete, ended), indent=1, allow_nan=False)
        staged = self.path / "manifest.json.new"
        try:
            with open(staged, "w") as f:
                f.write(text + "\n")
            os.replace(staged, self.path / "manifest.json")
        except BaseException:
            try:
                staged.unlink()
            except OSError:
                pass
            raise
        self._manifest_at = time.monotonic()

    def _replay_rate(self) -> int:
        """The profile rate the images came at (0: not known, as fast as possible)."""
        assert self._layout is not None
        # Between the ends of the first and the last image: one packet per
        # image arrives only when the image is whole.
        span, images = self._last_at - self._first_at, self._count - 1
        if not (images > 0 and span > 0):
            return 0
        profiles: int = self._layout["shape"][0]
        return max(1, min(1_000_000, round(images * profiles / span)))

    def _write_replay_set(self) -> None:
        layout = self._layout
        assert layout is not None
        zmap = layout["kind"] == "zmap"
        profiles, width = layout["shape"]
        origin: Optional[Origin] = layout["origin"]
        lines = ["# Replays this recording with the virtual sensor: its images, in order.",
                 "[acquisition]", f"type = {IMAGE_KINDS[layout['kind']]}",
                 f"{'zmap' if zmap else 'profile'}_image_type = {layout['image_data_type']}",
                 f"profiles = {profiles}",
                 f"profile_rate = {self._replay_rate()}   # as recorded (0: as fast as taken)"]
        if math.isfinite(layout["transport"]):
            lines.append(f"transport_resolution = {layout['transport']!r}")
        if layout["meta"]:
            lines.append("meta_data = true")
        lines += ["", "[roi]", f"width = {width}"]
        if origin is not None:
            lines += [f"origin_x = {origin.x}", f"origin_y = {origin.y}"]
            roi = (self._parameter_set or {}).get("roi")
            if isinstance(roi, (list, tuple)) and len(roi) == 4 and roi[2] == origin.y:
                lines.append(f"height = {int(roi[3])}")
            else:  # the rest of the virtual sensor's imager
                lines.append(f"height = {SENSOR_MODELS['CORVANE-VS2048'].rows - origin.y}")
        lines += ["", "[scene]", 'source = "."', "loop = false", ""]
        staged = self.path / "replay.toml.new"
        staged.write_text("\n".join(lines))
        os.replace(staged, self.path / "replay.toml")

    def close(self, complete: bool = True, ended: Optional[str] = None) -> None:
        """Write the final manifest. `complete`: the recording ended as
        asked; False marks it as cut short, `ended` says why. A writer that
        failed is always cut short. Idempotent; OSError when the manifest
        cannot be written (the one written before stays, saying cut short)."""
        if self._closed:
            return
        self._closed = True
        if self._failure is not None:
            complete = False
            if ended is None:
                ended = f"failed: {_describe(self._failure)}"
        try:
            try:
                os.unlink(self.path / _RESERVE)
            except FileNotFoundError:
                pass
            for file in self._files.values():
                if self._failure is not None:
                    try:
                        file.cut_to(self._count)
                    except OSError:
                        pass  # the reader takes the smallest count anyway
            if "images" in self._files:  # every file made: the manifest can describe them
                self._write_manifest(complete, ended)
                if complete or self._failure is None:
                    self._write_replay_set()  # with the rate now known
        finally:
            for file in self._files.values():
                file.close()

    def __enter__(self) -> "RecordingWriter":
        return self

    def __exit__(self, kind: Any, error: Any, trace: Any) -> None:
        if error is None:
            self.close()
        elif isinstance(error, KeyboardInterrupt):
            self.close(False, str(error) or "interrupted (Ctrl-C)")
        else:
            self.close(False, f"failed: {_describe(error)}")


def _describe(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return f"{type(error).__name__}: {error}" if str(error) else type(error).__name__


# ---- the reader --------------------------------------------------------------

class Recording:
    """A recording opened for reading, as numpy memory maps.

    ``Recording(path)`` reads the manifest and the .npy headers (RecordingError
    with the fault for a folder that is not a readable recording). ``len()``
    is the number of whole images; ``rec[i]`` (negative i too) and iteration
    give :class:`Image` objects with the metadata they had when recorded,
    whose arrays are read-only maps of that image alone (unmapped once
    nothing holds them: iterating keeps only the images held resident).
    ``heights``, ``intensity``, ``laser_line_thickness`` (N, profiles,
    width), ``meta`` (N, profiles) and ``table`` (N rows of ``IMAGES_DTYPE``)
    map each file whole.

    The maps read the files as they are on disk: a file cut shorter while
    mapped ends the process with SIGBUS on the first access beyond its end
    (the nature of memory maps); the recorder never cuts what it counted.

    ``complete`` is False for a recording cut short (``ended`` says why when
    the recorder could say it); ``partial_bytes`` counts bytes of an image
    begun and not finished, which are ignored. ``close()`` (or the end of a
    ``with`` block) drops the maps.
    """

    def __init__(self, path: PathLike) -> None:
        self.path = Path(path)
        try:
            self._open()
        except RecordingError as error:
            raise RecordingError(f"recording '{self.path}': {error}") from None

    def _open(self) -> None:
        if not self.path.is_dir():
            raise RecordingError("it is not a folder")
        manifest_path = self.path / "manifest.json"
        if not manifest_path.is_file():
            raise RecordingError("manifest.json is missing (not a recording, or one that "
                                 "ended before its first image)")
        if manifest_path.stat().st_size > _MAX_MANIFEST:
            raise RecordingError("manifest.json is larger than 1 MiB")
        try:
            manifest = json.loads(manifest_path.read_text("utf-8"))
        except (ValueError, UnicodeDecodeError) as error:
            raise RecordingError(f"manifest.json does not parse: {error}") from None
        if not isinstance(manifest, dict):
            raise RecordingError("manifest.json is not a JSON object")
        if manifest.get("format") != FORMAT:
            raise RecordingError(f"manifest.json: 'format' is not \"{FORMAT}\"")
        if manifest.get("version") != VERSION:
            raise RecordingError(f"manifest.json: version {manifest.get('version')!r} is not "
                                 f"supported ({VERSION})")
        kind, data_type = manifest.get("kind"), manifest.get("image_data_type")
        if kind not in IMAGE_KINDS:
            raise RecordingError("manifest.json: 'kind' is not \"profile\" or \"zmap\"")
        if data_type not in PLANES or (data_type in _ZMAP_TYPES) != (kind == "zmap"):
            raise RecordingError(f"manifest.json: image data type {data_type!r} is not one of "
                                 + ("10, 11, 12 (zmap)" if kind == "zmap" else "1, 9, 3 (profile)"))
        for key in ("width", "profiles"):
            value = manifest.get(key)
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise RecordingError(f"manifest.json: '{key}' is not a positive integer")
        if manifest.get("planes") != PLANES[data_type]:
            raise RecordingError(f"manifest.json: 'planes' is not {PLANES[data_type]}, the "
                                 f"planes of image data type {data_type}")
        if not isinstance(manifest.get("meta_data"), bool):
            raise RecordingError("manifest.json: 'meta_data' is not true or false")
        # What the images' metadata are made of: absent or null when not known.
        transport = manifest.get("transport_resolution_mm")
        if transport is not None and (isinstance(transport, bool) or
                                      not isinstance(transport, (int, float))):
            raise RecordingError("manifest.json: 'transport_resolution_mm' is not a number or null")
        origin = manifest.get("origin")
        if origin is not None and not (
                isinstance(origin, dict) and
                all(isinstance(origin.get(k), int) and not isinstance(origin.get(k), bool)
                    for k in ("x", "y"))):
            raise RecordingError("manifest.json: 'origin' is not {\"x\": integer, \"y\": "
                                 "integer} or null")
        self.manifest: Dict[str, Any] = manifest
        self.kind: str = kind
        self.image_data_type: int = data_type
        self.width: int = int(manifest["width"])
        self.profiles: int = int(manifest["profiles"])
        width, profiles = self.width, self.profiles

        wanted: List[Tuple[str, np.dtype, Tuple[int, ...]]] = [
            (name, _PLANE_DTYPE, (profiles, width)) for name in PLANES[data_type]]
        if manifest["meta_data"]:
            wanted.append(("meta", META_DTYPE, (profiles,)))
        wanted.append(("images", IMAGES_DTYPE, ()))
        headers: Dict[str, Tuple[_NpyHeader, int]] = {}
        count: Optional[int] = None
        partial = 0
        for name, dtype, rows in wanted:
            file_name = f"{name}.npy"
            header, size = _read_header(self.path / file_name, file_name)
            self._check(file_name, header, dtype, rows)
            item = int(np.prod(rows, dtype=np.int64)) * header.dtype.itemsize
            held = max(0, size - header.offset) // item
            whole = min(header.shape[0], held)
            count = whole if count is None else min(count, whole)
            headers[name] = (header, size)
        assert count is not None
        for name, (header, size) in headers.items():
            rows = header.shape[1:]
            item = int(np.prod(rows, dtype=np.int64)) * header.dtype.itemsize
            partial = max(partial, size - header.offset - count * item)
        self._count = count
        self.partial_bytes: int = partial
        # Per file: the dtype, the shape of one image's part, where the data begin.
        self._layouts: Dict[str, Tuple[np.dtype, Tuple[int, ...], int]] = {
            name: (header.dtype, tuple(header.shape[1:]), header.offset)
            for name, (header, _) in headers.items()}
        self._maps: Dict[str, np.ndarray] = {}

    def _map(self, name: str) -> Optional[np.ndarray]:
        """The whole file's whole images as one read-only map, made when first asked."""
        if name not in self._layouts:
            return None
        if name not in self._maps:
            dtype, rows, offset = self._layouts[name]
            shape = (self._count,) + rows
            self._maps[name] = np.empty(shape, dtype) if self._count == 0 else np.memmap(
                self.path / f"{name}.npy", dtype=dtype, mode="r", offset=offset, shape=shape)
        return self._maps[name]

    def _part(self, name: str, n: int) -> Optional[np.ndarray]:
        """Image n's part of a file, mapped on its own: it is unmapped once
        nothing holds it, so iterating keeps only the images held resident."""
        if name not in self._layouts:
            return None
        dtype, rows, offset = self._layouts[name]
        item = int(np.prod(rows, dtype=np.int64)) * dtype.itemsize
        return np.asarray(np.memmap(self.path / f"{name}.npy", dtype=dtype, mode="r",
                                    offset=offset + n * item, shape=rows))

    @staticmethod
    def _check(name: str, header: _NpyHeader, dtype: np.dtype, rows: Tuple[int, ...]) -> None:
        if header.fortran:
            raise RecordingError(f"{name} is in Fortran order, expected C order")
        if dtype.names is None:
            if header.dtype != dtype:
                raise RecordingError(f"{name}: dtype '{header.dtype.str}', expected '<u2' (uint16)")
        else:
            got: Mapping[str, Any] = header.dtype.fields or {}
            wanted: Mapping[str, Any] = dtype.fields or {}
            for field in dtype.names:
                if field not in got:
                    raise RecordingError(f"{name} has no field '{field}'")
                if got[field][0] != wanted[field][0]:
                    raise RecordingError(f"{name}: field '{field}' is '{got[field][0].str}', "
                                         f"expected '{wanted[field][0].str}'")
            if name == "meta.npy" and header.dtype != dtype:
                raise RecordingError("meta.npy: the meta-data fields are not the 24 bytes in "
                                     "their order")
        if len(header.shape) != 1 + len(rows) or tuple(header.shape[1:]) != rows:
            expected = "(N, " + ", ".join(map(str, rows)) + ")" if rows else "(N,)"
            raise RecordingError(f"{name}: shape {header.shape} is not {expected} of the "
                                 f"manifest's profiles and width")

    # ---- what it is ----

    def __len__(self) -> int:
        return self._count

    def __repr__(self) -> str:
        return (f"Recording({str(self.path)!r}, kind={self.kind!r}, images={self._count}, "
                f"shape=({self.profiles}, {self.width}), complete={self.complete})")

    @property
    def planes(self) -> Tuple[str, ...]:
        """The planes each image carries ("heights" first)."""
        return tuple(PLANES[self.image_data_type])

    @property
    def has_meta_data(self) -> bool:
        """Whether the images carry per-profile meta-data."""
        return bool(self.manifest["meta_data"])

    @property
    def complete(self) -> bool:
        """True when the recorder closed it as asked and the files hold every image it wrote."""
        return (self.manifest.get("complete") is True and
                self.manifest.get("images") == self._count and not self.partial_bytes)

    @property
    def ended(self) -> Optional[str]:
        """How the recording ended, when the recorder could say it."""
        ended = self.manifest.get("ended")
        return ended if isinstance(ended, str) else None

    @property
    def source(self) -> Dict[str, Any]:
        """Where the images came from: address, name, model, part number."""
        source = self.manifest.get("source")
        return dict(source) if isinstance(source, dict) else {}

    @property
    def parameter_set(self) -> Dict[str, Any]:
        """The settings in force while recording, as the recorder wrote them."""
        value = self.manifest.get("parameter_set")
        return dict(value) if isinstance(value, dict) else {}

    @property
    def nbytes(self) -> int:
        """Bytes of the whole images in the files."""
        return sum(self._count * int(np.prod(rows, dtype=np.int64)) * dtype.itemsize
                   for dtype, rows, _ in self._layouts.values())

    @property
    def table(self) -> np.ndarray:
        """``images.npy``: one row of ``IMAGES_DTYPE`` fields per image."""
        table = self._map("images")
        assert table is not None
        return table

    @property
    def heights(self) -> np.ndarray:
        """The heights of every image, (N, profiles, width) uint16."""
        heights = self._map("heights")
        assert heights is not None
        return heights

    @property
    def intensity(self) -> Optional[np.ndarray]:
        """The intensity planes, or None when the image data type has none."""
        return self._map("intensity")

    @property
    def laser_line_thickness(self) -> Optional[np.ndarray]:
        """The laser line thickness planes, or None."""
        return self._map("laser_line_thickness")

    @property
    def meta(self) -> Optional[np.ndarray]:
        """The per-profile meta-data (N, profiles), or None."""
        return self._map("meta")

    @property
    def time_span(self) -> Tuple[float, float]:
        """(first packet of the first image, last packet of the last) in
        seconds since 1970; NaN for a recording without images."""
        if not self._count:
            return (math.nan, math.nan)
        table = self.table
        first = float(table["received_at"][0] - table["last_packet_at"][0]
                      + table["first_packet_at"][0])
        return (first, float(table["received_at"][-1]))

    # ---- images ----

    def __getitem__(self, index: int) -> Image:
        if isinstance(index, bool) or not isinstance(index, (int, np.integer)):
            raise TypeError(f"a recording is indexed by an image number, got "
                            f"{type(index).__name__}")
        n = int(index)
        if n < 0:
            n += self._count
        if not 0 <= n < self._count:
            raise IndexError(f"image {int(index)} is not in a recording of {self._count} images")
        row = self.table[n]
        transport = self.manifest.get("transport_resolution_mm")
        resolution = Resolution(_f32(row["horizontal_resolution"]),
                                math.nan if transport is None else float(transport),
                                _f32(row["vertical_resolution"]))
        origin = self.manifest.get("origin")
        heights = self._part("heights", n)
        assert heights is not None
        return Image(kind=self.kind, heights=heights,
                     sequence=int(row["sequence"]), received_at=float(row["last_packet_at"]),
                     first_packet_at=float(row["first_packet_at"]), skipped=int(row["skipped"]),
                     intensity=self._part("intensity", n),
                     laser_line_thickness=self._part("laser_line_thickness", n),
                     resolution=resolution,
                     origin=None if not isinstance(origin, dict) else Origin(origin["x"],
                                                                             origin["y"]),
                     meta=self._part("meta", n),
                     image_data_type=self.image_data_type,
                     model=SENSOR_MODELS.get(str(self.source.get("model"))))

    def __iter__(self) -> Iterator[Image]:
        for n in range(self._count):
            yield self[n]

    def describe(self) -> List[Tuple[str, str]]:
        """(name, value) lines: what ``corvane info PATH`` shows."""
        source = self.source
        rows = [("recording", str(self.path)),
                ("images", f"{self._count} {self.kind} images of {self.profiles} profiles x "
                           f"{self.width} values"),
                ("type", f"image data type {self.image_data_type}"),
                ("planes", ", ".join(self.planes) + (", meta-data" if self.has_meta_data else "")),
                ("size", f"{_size(self.nbytes)} ({self.nbytes} bytes)")]
        start, end = self.time_span
        if self._count:
            length = f" ({end - start:.3f} s)" if math.isfinite(end - start) else ""
            rows.append(("time span", f"{_when(start)} to {_when(end)}{length}"))
        skipped = self.manifest.get("skipped")
        if isinstance(skipped, int) and skipped:
            rows.append(("skipped", f"{skipped} images the recorder did not get"))
        if source:
            where = f"{source.get('address')} ({source.get('name')})"
            if source.get("model"):
                where += f", {source['model']}"
            if source.get("part_number"):
                where += f", part number {source['part_number']}"
            rows.append(("source", where))
        rows.append(("status", self.status()))
        return rows

    def status(self) -> str:
        """"complete", or "cut short: ..." with why and what is readable."""
        if self.complete:
            return "complete"
        why = self.ended
        if why is None:
            written = self.manifest.get("images")
            if self.manifest.get("complete") is True:
                why = (f"the files hold {self._count} of the {written} images the "
                       "manifest names")
            else:
                why = ("the recorder did not close it (it is still recording, or its process "
                       "ended: killed or crashed)")
        text = f"cut short: {why}; readable up to its last whole image ({self._count} images)"
        if self.partial_bytes:
            text += f"; {self.partial_bytes} bytes of an unfinished image are ignored"
        return text

    def close(self) -> None:
        """Drop the memory maps (images and arrays taken from them keep
        theirs); the recording then holds no images."""
        self._maps = {}
        self._count = 0

    def __enter__(self) -> "Recording":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _size(nbytes: int) -> str:
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if nbytes >= scale:
            return f"{nbytes / scale:.1f} {unit}"
    return f"{nbytes} bytes"


def _when(seconds: float) -> str:
    if not math.isfinite(seconds):
        return "(not known)"
    moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%d %H:%M:%S.%f")[:-3] + " UTC"
